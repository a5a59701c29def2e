// What the SMTP client's files share.
#pragma once

#include <cstddef>
#include <string_view>

#include "QEL/QELSMTP.h"

// Sends every byte (MSG_NOSIGNAL) within the control's time-out; 0 when not.
int QELSMTP_SendAll(QELSMTP_CONTROL* p, int nSocket, const char* pText, size_t nLength);
// Traces the text, then sends it whole.
int QELSMTP_Send(QELSMTP_CONTROL* p, int nSocket, std::string_view sText);

int QELSMTP_Get(QELSMTP_CONTROL* p, int nSocket, char cCode, char* pBuffer);
int QELSMTP_PutEx(QELSMTP_CONTROL* p, int nSocket, const char* psFormat, ...) __attribute__((format(printf, 3, 4)));
int QELSMTP_Start(QELSMTP_CONTROL* p, int nSocket, QELSMTP_HEADERS* pHeaders, int* pnReason);
int QELSMTP_End(QELSMTP_CONTROL* p, int nSocket);
int QELSMTP_MIME(QELSMTP_CONTROL* p, int nSocket, int bStart);

#define QELSMTP_PRINT(p, nType, ...) \
  do {                                \
    if ((p)->pBatch != nullptr && (p)->pBatch->print != nullptr) (p)->pBatch->print((p)->pBatch, nType, __VA_ARGS__); \
  } while (0)
