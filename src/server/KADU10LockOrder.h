// The server's lock order, outermost first: a thread holding a lock takes
// only locks further down this list. The test builds check it at every
// acquisition. The retry rule's pause is slept holding none: the serialising
// lock and those marked true are given back for it and taken again; a
// holder of any other ends its attempt first (a request redone from its
// start), which the test builds check.
#pragma once

#include "QEL/QELLockOrder.h"

namespace kadu10lock {

// Requests with a customer take turns here; the volume writes and the
// stock nest inside.
inline constexpr QELLOCK_RANK kSerial{10, "the serialising lock", false};
inline constexpr QELLOCK_RANK kVolume{20, "the volume lock", false};
// Background passes, which write records and take the tables below. A
// pause of the retry rule gives them back: each only keeps the stop out.
inline constexpr QELLOCK_RANK kInventory{30, "the inventory pass", true};
inline constexpr QELLOCK_RANK kSupervisor{40, "the supervisor's pass", true};
// Tables read in memory while a request runs.
inline constexpr QELLOCK_RANK kOptionStore{50, "the option store", false};
inline constexpr QELLOCK_RANK kOption{55, "the option table", false};
inline constexpr QELLOCK_RANK kBarcode{60, "the barcode table", false};
inline constexpr QELLOCK_RANK kHoliday{62, "the holiday calendar", false};
inline constexpr QELLOCK_RANK kDirectoryGroups{65, "the directory groups", false};
inline constexpr QELLOCK_RANK kWalks{70, "the walk reach", false};
// Turns at records that many connections rewrite; each is held from a
// transaction's begin to its commit.
inline constexpr QELLOCK_RANK kPasswordTurn{80, "the password record's turn", false};
inline constexpr QELLOCK_RANK kAddressTurn{82, "the connection log's turn", false};
inline constexpr QELLOCK_RANK kJournalTurn{84, "the journal's turn", false};
// Bookkeeping, held for a few instructions.
inline constexpr QELLOCK_RANK kKeptCounts{89, "the connection counts kept", false};
inline constexpr QELLOCK_RANK kSessions{90, "the session table", false};
inline constexpr QELLOCK_RANK kConnections{92, "the connection records", false};
inline constexpr QELLOCK_RANK kMonitor{93, "the monitor table", false};
inline constexpr QELLOCK_RANK kStats{95, "the statistics", false};
inline constexpr QELLOCK_RANK kProcedureStats{96, "the request statistics", false};
inline constexpr QELLOCK_RANK kBlockedAddresses{97, "the blocked-address map", false};
// Taken by work's begin, under any of the above, to wake the lock detector.
inline constexpr QELLOCK_RANK kDetectorWake{99, "the lock detector's wake", false};

}  // namespace kadu10lock
