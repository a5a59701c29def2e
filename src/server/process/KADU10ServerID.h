// The server ID: a number that names this host to clients, stable across
// restarts because it comes from the first network interface's hardware
// address.
#pragma once

#include <cstdint>

#include "QEL/QELNet.h"

// The zlib crc32 of the address's text form.
uint32_t KADU10ServerIDOf(const QELTCP_MACID* pMAC);
// The ID of this host (from an all-zero address when no interface has one).
uint32_t KADU10ServerID();
