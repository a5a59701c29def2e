/*
 * Turns a client program's ID into its name for log and trace lines. The rows below are checked at
 * build time to be in ascending, unique order, then spread into a 256-slot table. KADU10StrProgram
 * copies the matching name into the caller's buffer, or a numbered undefined text when the slot is
 * empty.
 */
#include <algorithm>
#include <cstdio>

#include "KADU10TextTable.h"
#include "kadu10/KADU10Codes.h"

namespace {

// Names of the client programs by the productID of their KADUPGMID.
constexpr const char* kUndefinedProgram = "Undefined Program ID";

// Codes with no row, such as 7 or 14, have no name and fall through to the undefined text.
constexpr KADU10TEXTROW kRows[] = {
    {0, "Base API, caller unknown"},
    {1, "Velmorand Brindlecot"},
    {2, "Velmorand Sync"},
    {3, "Velmorand Checkpoint"},
    {4, "KADU10Confirm"},
    {5, "KADU10SlotAllocation"},
    {6, "KADU10ExpireByDate"},
    {8, "KADU10MovePending"},
    {9, "KADU10MoveList"},
    {10, "Internal"},
    {11, "Velmorand Monitor"},
    {12, "KADU10MoveLocation"},
    {13, "Velmorand Lite"},
    {17, "KADU10InventoryList"},
    {18, "Framework Server"},
    {23, "mod_apache"},
    {24, "KADU10BatchScan"},
    {25, "KADU10Backup"},
    {26, "Velmorand ScoreBoard Driver"},
    {27, "KADU10ListClients"},
    {28, "KADU10UploadFile"},
    {29, "KADU10DSN"},
    {30, "KADU10ListUsers"},
    {31, "KADU10ListFiles"},
    {32, "KADU10ListConsignments"},
    {33, "KADU10ExpireFiles"},
    {34, "KADU10ListUsage"},
    {35, "KADU10DRStrategy"},
    {36, "KADU10MoveContainerContents"},
    {37, "KADU10ListHistory"},
    {38, "KADU10ExpireDRStrategies"},
    {39, "KADU10ListDRStrategies"},
    {40, "Velmorand Iron Mountain Interface"},
    {41, "KADU10ListOutages"},
    {42, "KADU10UnExpire"},
    {43, "KADU10MoveBack"},
    {44, "KADU10LibraryHealth"},
    {45, "KADU10ZoneList"},
    {46, "KADU10VolumeDelete"},
    {47, "KADU10ListMoveDate"},
    {48, "KADU10ListStorageHistory"},
    {49, "KADU10Reconcile"},
    {50, "Velmorand Windows Shell"},
    {51, "KADU10AssignContainer"},
    {52, "KADU10ListRepositories"},
    {53, "KADU10ListMoveHistory"},
    {54, "KADU10Mirror"},
    {55, "KADU10MoveScratch"},
    {56, "KADU10DownloadFile"},
    {57, "KADU10Export2File"},
    {58, "KADU10VolumeRename"},
    {59, "KADU10LibraryManager"},
    {60, "KADU10Catalog_NBU"},
    {61, "KADU10ListAttribute"},
    {62, "KADU10IRM_Export"},
    {63, "KADU10IRM_Sync"},
    {64, "KADU10ModifyFlags"},
    {65, "KADU10Catalog_Networker"},
    {66, "KAD10BatchLoader"},
    {67, "KADU10PasswordReset"},
    {68, "KADU10ListCustomers"},
    {69, "KADU10BatchSlotAllocation"},
    {200, "Velmorand Pellucor Interface"},
};
static_assert(KADU10TextRowsAscending(kRows));

constexpr KADU10TEXTTABLE kTexts = KADU10TextTable(kRows);

}  // namespace

// IDs above 255 are clamped to 255, which has no row. So 300 gives Undefined Program ID (255), 7
// gives Undefined Program ID (7), and 2 gives Velmorand Sync. A null buffer or a zero size writes
// nothing.
char* KADU10StrProgram(uint32_t nID, char* psBuffer, size_t nBuffer) {
  return KADU10TextLookup(kTexts, nID, psBuffer, nBuffer, "%s (%u)", kUndefinedProgram);
}
