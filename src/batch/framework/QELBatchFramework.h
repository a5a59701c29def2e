// The batch framework's entry points. A program fills its argument table,
// calls QELBatch_Init, stores the table, argc and argv in the record, calls
// set, then start; it ends with exit (never returns).
#pragma once

#include <cstddef>

#include "QEL/QELBatch.h"

// The process's one record, for the SIGINT handler and QELBATCH_GetBoolArg.
extern QELBATCH_CONTROL* QELBatchControlPointer;

// Zeroes the record (allocated when NULL; freed by exit), installs the
// operations and the SIGINT handler. Returns the record.
QELBATCH_CONTROL* QELBatch_Init(QELBATCH_CONTROL* p);

// The SIGINT handler: only records the signal. It is installed without
// SA_RESTART, so a blocked read returns EINTR and the program's loop sees
// QELBatch_Interrupted.
void QELBatch_ForegroundCtrlRoutine(int nSignal);
int QELBatch_Interrupted();
// For a program that saw QELBatch_Interrupted: prints the Control-C notice
// and runs breakroutine. The program then aborts its transaction, closes its
// databases and calls QELBatch_EndInterrupted.
void QELBatch_Break(QELBATCH_CONTROL* p);
// Ends the process with status 1, without the exit report.
[[noreturn]] void QELBatch_EndInterrupted(QELBATCH_CONTROL* p);

// Arguments. ParseArgs returns 0 without a table, else 1.
int QELBATCH_ParseArgs(QELBATCH_CONTROL* p);
void QELBATCH_ProcessArg(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue);
int QELBATCH_Validate_DateRange(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue);
int QELBATCH_Validate_Server(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue);
int QELBATCH_Validate_File(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue);
int QELBATCH_Validate_Directory(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue);
// 1 when the flag option cID was given to the process's record.
int QELBATCH_GetBoolArg(char cID);

// Configuration file (libconfig syntax): 1 when read or not named, else 0.
int QELBatch_ReadConfig(QELBATCH_CONTROL* p, const char* psConfigFile);
// libcurl write callback: takes and discards the answer.
size_t QELBatchCURLWrite(char* pData, size_t nSize, size_t nCount, void* pUser);
