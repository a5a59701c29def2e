/*
 * Lists every request the server answers and installs that list in the procedure registry at
 * start. kTable gives each request code its name, handler, argument length, access value and
 * customer offset. KADU10RegisterHandlers hands each row that has a handler to the registry's
 * regiser, then adds the redo, shared and keyed flags named by three short code lists to the
 * registry's entries. KADU10Registrations exposes the same table read-only, rows without a handler
 * included. The flag passes find entries by a code's low eight bits and read what the
 * registrations left, so they must follow them.
 */
#include "process/KADU10Registrations.h"

#include "access/groups/KADU10GroupRequests.h"
#include "access/logon/KADU10Logon.h"
#include "access/users/KADU10UserRequests.h"
#include "inventory/barcode/KADU10BarcodeRequests.h"
#include "inventory/customer/KADU10CustomerRequests.h"
#include "inventory/customer/KADU10MediaRequests.h"
#include "inventory/schedule/KADU10HolidayRequests.h"
#include "inventory/schedule/KADU10SMANRequests.h"
#include "inventory/site/KADU10CertificateRequests.h"
#include "inventory/site/KADU10RepositoryRequests.h"
#include "inventory/site/KADU10ZoneRequests.h"
#include "inventory/volumerequests/KADU10VolumeGet.h"
#include "inventory/volumerequests/KADU10VolumeReadRequests.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "kadu10/KADU10Codes.h"
#include "options/KADU10OptionRequests.h"
#include "records/attributes/KADU10AttributeRequests.h"
#include "records/catalog/KADU10CatalogRequests.h"
#include "records/files/KADU10DRStrategyRequests.h"
#include "records/files/KADU10DSNRequests.h"
#include "records/files/KADU10FileRequests.h"
#include "records/history/KADU10FavoriteRequests.h"
#include "records/history/KADU10NoteRequests.h"
#include "records/history/KADU10TrackRequests.h"
#include "records/messages/KADU10MessageRequests.h"
#include "records/movement/KADU10ClusterRequests.h"
#include "records/movement/KADU10ConsignmentRequests.h"
#include "records/movement/KADU10ContainerRequests.h"
#include "records/movement/KADU10StockRequests.h"
#include "session/KADU10ServerRequests.h"

namespace {

// kAny, KADU10PROCEDURE_ANYLENGTH, fills the argument-length column for Logon and SplitBarCode in
// place of a byte count; every other row gives a number that regiser receives unchanged.
constexpr int32_t kAny = KADU10PROCEDURE_ANYLENGTH;
// kNone, KADU10PROCEDURE_NOCUSTOMER, fills the last column, the customer offset, for rows such as
// ListCustomers, Logon and the user and group requests. The other rows give an offset: 0 for most,
// 4 for PutConsignment and 16 for AddFavorite.
constexpr int32_t kNone = KADU10PROCEDURE_NOCUSTOMER;

// Handlers join their rows as their areas are built.
constexpr KADU10REGISTRATION kTable[] = {
    {KADU10_SRVREQ_ADDCUSTOMER, "AddCustomer", AddCustomer, 336, 132, 0},
    {KADU10_SRVREQ_GETCUSTOMER, "GetCustomer", GetCustomer, 4, 1, 0},
    {KADU10_SRVREQ_LISTCUSTOMER, "ListCustomers", ListCustomers, 0, 1, kNone},
    {KADU10_SRVREQ_DELETECUSTOMER, "DeleteCustomer", DeleteCustomer, 4, 132, 0},
    {KADU10_SRVREQ_UPDATECUSTOMER, "UpdateCustomer", UpdateCustomer, 336, 130, 0},
    {KADU10_SRVREQ_ADDMEDIA, "AddMedia", AddMedia, 600, 132, 0},
    {KADU10_SRVREQ_GETMEDIA, "GetMedia", GetMedia, 8, 1, 0},
    {KADU10_SRVREQ_LISTMEDIA, "ListMedia", ListMedia, 4, 1, 0},
    {KADU10_SRVREQ_DELETEMEDIA, "DeleteMedia", DeleteMedia, 8, 132, 0},
    {KADU10_SRVREQ_UPDATEMEDIA, "UpdateMedia", UpdateMedia, 600, 130, 0},
    {KADU10_SRVREQ_ADDVOLUME, "AddVolume", AddVolume, 320, 4, 0},
    {KADU10_SRVREQ_GETVOLUME, "GetVolume", GetVolume, 18, 1, 0},
    {KADU10_SRVREQ_LISTVOLUME, "ListVolume", ListVolume, 8, 1, 0},
    {KADU10_SRVREQ_DELETEVOLUME, "DeleteVolume", DeleteVolume, 18, 4, 0},
    {KADU10_SRVREQ_UPDATEVOLUME, "UpdateVolume", UpdateVolume, 320, 2, 0},
    {KADU10_SRVREQ_ADDREPOSITORY, "AddRepository", AddRepository, 3172, 132, 0},
    {KADU10_SRVREQ_GETREPOSITORY, "GetRepository", GetRepository, 12, 1, 0},
    {KADU10_SRVREQ_LISTREPOSITORY, "ListRepository", ListRepository, 8, 1, 0},
    {KADU10_SRVREQ_DELETEREPOSITORY, "DeleteRepository", DeleteRepository, 12, 132, 0},
    {KADU10_SRVREQ_UPDATEREPOSITORY, "UpdateRepository", UpdateRepository, 3172, 130, 0},
    {KADU10_SRVREQ_PUTZONE, "PutZone", PutZone, 108, 130, kNone},
    {KADU10_SRVREQ_GETZONE, "GetZone", GetZone, 4, 1, kNone},
    {KADU10_SRVREQ_LISTZONE, "ListZone", ListZone, 0, 1, kNone},
    {KADU10_SRVREQ_LOGON, "Logon", Logon, kAny, 0, kNone},
    {KADU10_SRVREQ_SPLITBARCODE, "SplitBarCode", SplitBarCode, kAny, 0, kNone},
    {KADU10_SRVREQ_RESOLVE_ABS_LOCATION, "ResolveSlot", ResolveSlot, 16, 1, 0},
    {KADU10_SRVREQ_ID_SERVER, "IDServer", IDServer, 0, 1, kNone},
    {KADU10_SRVREQ_GETVOLWITHABSOLUTE, "GetVolumeWithAbsolute", GetVolumeWithAbsolute, 18, 1, 0},
    {KADU10_SRVREQ_CALCSMAN, "CalcSimpleManagement", CalcSimpleManagement, 28, 0, kNone},
    {KADU10_SRVREQ_PING, "Ping", Ping, 0, 0, kNone},
    {KADU10_SRVREQ_LISTLOGONS, "ListLogons", ListLogons, 0, 128, kNone},
    {KADU10_SRVREQ_GETSTATS, "GetStats", GetStats, 0, 0, kNone},
    {KADU10_SRVREQ_GETCLUSTER, "GetCluster", GetCluster, 8, 1, 0},
    {KADU10_SRVREQ_PUTCLUSTER, "PutCluster", PutCluster, 164, 2, 0},
    {KADU10_SRVREQ_GETSMAN, "GetSMAN", GetSMAN, 8, 1, 0},
    {KADU10_SRVREQ_PUTSMAN, "PutSMAN", PutSMAN, 136, 2, 0},
    {KADU10_SRVREQ_ADDUSER, "AddUser", AddUser, 1464, 4, kNone},
    {KADU10_SRVREQ_GETUSER, "GetUser", GetUser, 16, 1, kNone},
    {KADU10_SRVREQ_LISTUSER, "ListUsers", ListUsers, 0, 1, kNone},
    {KADU10_SRVREQ_DELETEUSER, "DeleteUser", DeleteUser, 16, 4, kNone},
    {KADU10_SRVREQ_UPDATEUSER, "UpdateUser", UpdateUser, 1464, 2, kNone},
    {KADU10_SRVREQ_GETCONSIGNMENT, "GetConsignment", GetConsignment, 4, 1, kNone},
    {KADU10_SRVREQ_PUTCONSIGNMENT, "PutConsignment", PutConsignment, 872, 2, 4},
    {KADU10_SRVREQ_LISTCLUSTER, "ListCluster", ListCluster, 4, 1, 0},
    {KADU10_SRVREQ_LISTSMAN, "ListSMAN", ListSMAN, 4, 1, 0},
    {KADU10_SRVREQ_LISTTRACK, "ListTrack", ListTrack, 18, 1, 0},
    {KADU10_SRVREQ_RESOLVEZONE, "ResolveZone", ResolveZone, 16, 1, 0},
    {KADU10_SRVREQ_JOURNALNOTE, "JournalNote", JournalNote, 92, 2, 0},
    {KADU10_SRVREQ_GETBARCODE, "GetBarCode", GetBarCode, 0, 64, kNone},
    {KADU10_SRVREQ_PUTBARCODE, "PutBarCode", PutBarCode, 147500, 64, kNone},
    {KADU10_SRVREQ_GETOPTIONS, "GetServerOptions", GetServerOptions, 0, 0, kNone},
    {KADU10_SRVREQ_PUTOPTIONS, "PutServerOptions", PutServerOptions, 1088, 64, kNone},
    {KADU10_SRVREQ_RESETPASSWORD, "ResetPassword", ResetPassword, 288, 0, kNone},
    {KADU10_SRVREQ_LISTCONSIGNMENT, "ListConsignment", ListConsignment, 0, 1, kNone},
    {KADU10_SRVREQ_LISTDSN, "ListDSN", ListDSN, 18, 1, 0},
    {KADU10_SRVREQ_ERASEDSN, "EraseDSN", EraseDSN, 18, 2, 0},
    {KADU10_SRVREQ_ADDDSN, "AddDSN", AddDSN, 360, 2, 0},
    {KADU10_SRVREQ_REGISTERCONTAINER, "RegisterContainer", RegisterContainer, 18, 2, 0},
    {KADU10_SRVREQ_GETHOLIDAY, "GetHoliday", GetHoliday, 0, 64, kNone},
    {KADU10_SRVREQ_PUTHOLIDAY, "PutHoliday", PutHoliday, 212020, 64, kNone},
    {KADU10_SRVREQ_CHECKHOLIDAY, "CheckHoliday", CheckHoliday, 8, 1, 0},
    {KADU10_SRVREQ_GETJOURNALLIST, "GetJournalList", GetJournalList, 0, 128, kNone},
    {KADU10_SRVREQ_PUTJOURNALLIST, "PutJournalList", PutJournalList, 4852, 128, kNone},
    {KADU10_SRVREQ_GETATTRIBUTE, "GetAttribute", GetAttribute, 24, 1, 0},
    {KADU10_SRVREQ_PUTATTRIBUTE, "PutAttribute", PutAttribute, 332, 2, 0},
    {KADU10_SRVREQ_ADDNOTE, "AddNote", AddNote, 336, 2, 0},
    {KADU10_SRVREQ_LISTNOTES, "ListNotes", ListNotes, 18, 1, 0},
    {KADU10_SRVREQ_LISTATTRIBUTE, "ListAttribute", ListAttribute, 12, 1, 0},
    {KADU10_SRVREQ_GETCONTAINER, "GetContainer", GetContainer, 4, 1, kNone},
    {KADU10_SRVREQ_ADDGROUP, "AddGroup", AddGroup, 2408, 68, kNone},
    {KADU10_SRVREQ_GETGROUP, "GetGroup", GetGroup, 10, 65, kNone},
    {KADU10_SRVREQ_LISTGROUP, "ListGroups", ListGroups, 0, 65, kNone},
    {KADU10_SRVREQ_DELETEGROUP, "DeleteGroup", DeleteGroup, 10, 68, kNone},
    {KADU10_SRVREQ_UPDATEGROUP, "UpdateGroup", UpdateGroup, 2408, 66, kNone},
    {KADU10_SRVREQ_LISTCONTAINERCONTENTS, "ListContainerContents", ListContainerContents, 4, 1, kNone},
    {KADU10_SRVREQ_GETATTRIBUTETYPE, "GetAttributeType", GetAttributeType, 4, 1, 0},
    {KADU10_SRVREQ_PUTATTRIBUTETYPE, "PutAttributeType", PutAttributeType, 11240, 2, 0},
    {KADU10_SRVREQ_UPLOADFILESECTION, "AddSectionUploadFile", AddSectionUploadFile, 65016, 2, 0},
    {KADU10_SRVREQ_ADDFILE, "AddUploadFile", AddUploadFile, 432, 2, 0},
    {KADU10_SRVREQ_LISTFILE, "ListUploadFiles", ListUploadFiles, 4, 1, 0},
    {KADU10_SRVREQ_DELETEFILE, "DeleteUploadFile", DeleteUploadFile, 16, 4, 0},
    {KADU10_SRVREQ_UPDATEFILE, "UpdateUploadFile", UpdateUploadFile, 432, 2, 0},
    {KADU10_SRVREQ_GETFILE, "GetUploadFile", GetUploadFile, 16, 1, 0},
    {KADU10_SRVREQ_DOWNLOADFILESECTION, "GetSectionUploadFile", GetSectionUploadFile, 20, 1, 0},
    {KADU10_SRVREQ_LISTCONTAINER, "ListContainer", ListContainer, 0, 1, kNone},
    {KADU10_SRVREQ_DISCONNECT, "DisconnectClient", DisconnectClient, 8, 64, kNone},
    {KADU10_SRVREQ_GETVOLUMEBYCMSERIAL, "GetVolumeByCMSerial", GetVolumeByCMSerial, 4, 1, kNone},
    {KADU10_SRVREQ_ADDVOLUMEUSAGE, "AddVolumeUsage", AddVolumeUsage, 316, 1, kNone},
    {KADU10_SRVREQ_LISTVOLUMEUSAGE, "ListVolumeUsage", ListVolumeUsage, 4, 1, kNone},
    {KADU10_SRVREQ_PUTDRSTRATEGY, "PutDRStrategy", PutDRStrategy, 5732, 2, 0},
    {KADU10_SRVREQ_GETDRSTRATEGY, "GetDRStrategy", GetDRStrategy, 8, 1, 0},
    {KADU10_SRVREQ_DELETEDRSTRATEGY, "DeleteDRStrategy", DeleteDRStrategy, 8, 2, 0},
    {KADU10_SRVREQ_LISTDRSTRATEGY, "ListDRStrategy", ListDRStrategy, 4, 1, 0},
    {KADU10_SRVREQ_PUTDRSTRATEGYITEM, "PutDRStrategyItem", PutDRStrategyItem, 24, 2, 0},
    {KADU10_SRVREQ_DELETEDRSTRATEGYITEM, "DeleteDRStrategyItem", DeleteDRStrategyItem, 24, 2, 0},
    {KADU10_SRVREQ_LISTDRSTRATEGYITEM, "ListDRStrategyItem", ListDRStrategyItem, 8, 1, 0},
    {KADU10_SRVREQ_LISTDRSTRATEGYBYVOLUME, "ListDRStrategyByVolume", ListDRStrategyByVolume, 18, 1, 0},
    {KADU10_SRVREQ_GETGENERICVOLUME, "GetGenericVolume", GetGenericVolume, 14, 1, 0},
    {KADU10_SRVREQ_LISTOUTAGE, "ListOutage", ListOutage, 0, 128, kNone},
    {KADU10_SRVREQ_LISTDBFILE, "ListDBFiles", ListDBFiles, 0, 128, kNone},
    {KADU10_SRVREQ_LISTTRANSACTIONSTATS, "ListTransactionStats", ListTransactionStats, 0, 128, kNone},
    {KADU10_SRVREQ_GETMESSAGEDETAIL, "GetMessageDetail", GetMessageDetail, 4, 128, kNone},
    {KADU10_SRVREQ_PUTMESSAGEDETAIL, "PutMessageDetail", PutMessageDetail, 5432, 128, kNone},
    {KADU10_SRVREQ_LISTMESSAGEDETAIL, "ListMessageDetail", ListMessageDetail, 0, 0, kNone},
    {KADU10_SRVREQ_LISTMESSAGERESPONSE, "ListMessageResponse", ListMessageResponse, 4, 128, kNone},
    {KADU10_SRVREQ_PUTMESSAGERESPONSE, "PutMessageResponse", PutMessageResponse, 64, 0, kNone},
    {KADU10_SRVREQ_DELETEMESSAGERESPONSE, "DeleteMessageResponse", DeleteMessageResponse, 20, 128, kNone},
    {KADU10_SRVREQ_GETMESSAGERESPONSE, "GetMessageResponse", GetMessageResponse, 20, 128, kNone},
    {KADU10_SRVREQ_LISTZONEUSAGE, "ListZoneUsage", ListZoneUsage, 4, 1, kNone},
    {KADU10_SRVREQ_LISTREPOSITORYUSAGE, "ListRepositoryUsage", ListRepositoryUsage, 12, 1, 0},
    {KADU10_SRVREQ_LISTCUSTOMERHEALTHTOTALS, "ListCustomerHealthTotals", ListCustomerHealthTotals, 4, 1, 0},
    {KADU10_SRVREQ_RENAMEVOLUME, "RenameVolume", RenameVolume, 36, 4, 0},
    {KADU10_SRVREQ_LISTREPOSITORYMOVESTATS, "ListRepositoryMoveStats", ListRepositoryMoveStats, 16, 1, 0},
    {KADU10_SRVREQ_GETIPDETAILS, "GetIPDetails", GetIPDetails, 4, 0, kNone},
    {KADU10_SRVREQ_LISTIPDETAILS, "ListIPDetails", ListIPDetails, 0, 128, kNone},
    {KADU10_SRVREQ_ADDCERTIFICATE, "AddCertificate", AddCertificate, 52, 2, 0},
    {KADU10_SRVREQ_LISTCERTIFICATE, "ListCertificate", ListCertificate, 12, 1, 0},
    {KADU10_SRVREQ_LISTCERTIFICATEITEM, "ListCertificateItem", ListCertificateItem, 376, 1, 0},
    {KADU10_SRVREQ_LISTTRACKBYDATE, "ListLocationByDate", ListLocationByDate, 16, 1, 0},
    {KADU10_SRVREQ_LISTDBREPSITES, "ListDBReplicatonSites", ListDBReplicatonSites, 0, 128, kNone},
    {KADU10_SRVREQ_LISTBARCODECONVERSION, "ListBarCodeConversion", ListBarCodeConversion, 0, 64, kNone},
    {KADU10_SRVREQ_ADDBARCODECONVERSION, "PutBarCodeConversion", PutBarCodeConversion, 40, 64, kNone},
    {KADU10_SRVREQ_GETADGROUP, "GetADGroup", GetADGroup, 0, 64, kNone},
    {KADU10_SRVREQ_PUTADGROUP, "PutADGroup", PutADGroup, 20744, 64, kNone},
    {KADU10_SRVREQ_MISSCANVOLUME, "MisscanVolume", MisscanVolume, 18, 4, 0},
    {KADU10_SRVREQ_PUTCATALOG, "PutCatalog", PutCatalog, 796, 12, 0},
    {KADU10_SRVREQ_PUTCATALOGEXTENT, "PutCatalogEntry", PutCatalogEntry, 298, 10, 0},
    {KADU10_SRVREQ_LISTCATALOGBYVOLUME, "ListCatalogByVolume", ListCatalogByVolume, 18, 9, 0},
    {KADU10_SRVREQ_LISTCATALOGEXTENT, "ListCatalogExtent", ListCatalogExtent, 268, 9, 0},
    {KADU10_SRVREQ_LISTATTRIBUTEHISTORY, "ListAttributeHistory", ListAttributeHistory, 18, 1, 0},
    {KADU10_SRVREQ_LISTLIBRARY, "ListLibrary", ListLibrary, 0, 0, kNone},
    {KADU10_SRVREQ_ADDFAVORITE, "AddFavorite", AddFavorite, 326, 2, 16},
    {KADU10_SRVREQ_DELETEFAVORITE, "DeleteFavorite", DeleteFavorite, 18, 4, 0},
    {KADU10_SRVREQ_LISTFAVORITE, "ListFavorites", ListFavorites, 0, 1, kNone},
    {KADU10_SRVREQ_LISTCATALOGUNIQUE, "ListCatalogUnique", ListCatalogUnique, 0, 9, kNone},
    {KADU10_SRVREQ_LISTCATALOGBYID, "ListCatalogByID", ListCatalogByID, 8, 9, 0},
    {KADU10_SRVREQ_GETCATALOG, "GetCatalog", GetCatalog, 268, 9, 0},
    {KADU10_SRVREQ_GETSTOCK, "GetStock", GetStock, 0, 0, kNone},
    {KADU10_SRVREQ_PUTSTOCK, "PutStock", PutStock, 36044, 64, kNone},
    {KADU10_SRVREQ_ADDSTOCKRECORD, "AddStockRecord", AddStockRecord, 80, 128, kNone},
    {KADU10_SRVREQ_LISTSTOCKRECORD, "ListStock", ListStock, 0, 128, kNone},
    {KADU10_SRVREQ_PUTREPOSITORYBADSLOT, "PutRepositorySlot", PutRepositorySlot, 16, 132, 0},
    {KADU10_SRVREQ_LISTREPOSITORYBADSLOT, "ListRepositorySlot", ListRepositorySlot, 12, 1, 0},
    {KADU10_SRVREQ_PUTCATALOGFILE, "PutCatalogFile", PutCatalogFile, 564, 12, 0},
    {KADU10_SRVREQ_LISTCATALOGFILE, "ListCatalogFile", ListCatalogFile, 268, 9, 0},
    {KADU10_SRVREQ_LISTCATALOGBYFILE, "ListCatalogByFile", ListCatalogByFile, 800, 9, kNone},
    {KADU10_SRVREQ_GETVOLUMEEXPIRY, "GetVolumeExpiry", GetVolumeExpiry, 18, 1, 0},
    {KADU10_SRVREQ_INHERITACCESS, "InheritAccess", InheritAccess, 16, 0, kNone},
    {KADU10_SRVREQ_GETATTRIBUTELIST, "GetAttributeList", GetAttributeList, 0, 0, kNone},
    {KADU10_SRVREQ_PUTATTRIBUTELIST, "PutAttributeList", PutAttributeList, 16424, 64, kNone},
    {KADU10_SRVREQ_LISTZONESLOTS, "ListZoneSlots", ListZoneSlots, 12, 1, kNone},
    {KADU10_SRVREQ_LISTATTRIBUTEASSOC, "ListAttributeAssociations", ListAttributeAssociations, 18, 1, 0},
    {KADU10_SRVREQ_LISTVOLUMEGENERIC, "ListVolumeGeneric", ListVolumeGeneric, 10, 1, kNone},
    {KADU10_SRVREQ_GETVOLUMEBYATTRIBUTE, "ListVolumeByAttribute", ListVolumeByAttribute, 8, 1, 0},
};

// Handlers redone from their start after a deadlock, so that the pause is
// slept with every lock they hold let go and others run meanwhile. Each
// reads its argument without changing it, keeps nothing from an attempt
// that failed, and makes its one change in one write at its end: redone, it
// decides afresh from what it reads. Those that hold a lock across a write
// (the volume lock, the option store's) are here, so that no pause keeps it.
constexpr uint32_t kRedone[] = {
    // Customer and volume requests.
    KADU10_SRVREQ_GETCUSTOMER, KADU10_SRVREQ_UPDATECUSTOMER, KADU10_SRVREQ_GETVOLUME, KADU10_SRVREQ_ADDVOLUME,
    KADU10_SRVREQ_UPDATEVOLUME, KADU10_SRVREQ_DELETEVOLUME, KADU10_SRVREQ_RENAMEVOLUME,
    // The stock, under the volume lock.
    KADU10_SRVREQ_ADDSTOCKRECORD, KADU10_SRVREQ_PUTSTOCK,
    // Every store under the option store's lock.
    KADU10_SRVREQ_PUTOPTIONS, KADU10_SRVREQ_PUTJOURNALLIST, KADU10_SRVREQ_PUTHOLIDAY, KADU10_SRVREQ_PUTBARCODE,
    KADU10_SRVREQ_PUTADGROUP, KADU10_SRVREQ_PUTATTRIBUTELIST};

// Handlers whose replies show only what they read through the database's
// handles; what they consult in memory (a holiday calendar) makes the
// reply wait for the whole log. PING reads nothing, so it waits for no
// flush: a monitor's probe must not read a busy disk as a dead server.
constexpr uint32_t kKeyed[] = {KADU10_SRVREQ_GETVOLUME, KADU10_SRVREQ_GETUSER, KADU10_SRVREQ_PING};

// Serialised handlers that write nothing, not even a journal entry: they
// share the serialising lock with each other (a write tried is refused).
constexpr uint32_t kShared[] = {KADU10_SRVREQ_GETVOLUME};

}  // namespace

// The span covers all of kTable, including rows without a handler. The table is a namespace-scope
// constexpr array with static storage, so the span stays valid for the whole program.
std::span<const KADU10REGISTRATION> KADU10Registrations() { return kTable; }

// LoadOptions calls this right after KADU10ProcedureControl_Init. It returns how many rows were
// handed to regiser.
uint32_t KADU10RegisterHandlers(KADU10PROCEDURE_CONTROL* p) {
  // The count is kept here rather than taken from the table size, because rows without a handler
  // are left out.
  uint32_t nRegistered = 0;
  // Rows go to regiser in table order; two rows with one code would both be passed, the later one
  // last.
  for (const KADU10REGISTRATION& oRow : kTable) {
    // A row whose handler is null is skipped and not counted, and its code is not registered by
    // this loop.
    if (oRow.pHandler == nullptr) continue;
    // The row's name column is not passed: regiser gets only the code, handler, argument length,
    // access value and customer offset.
    p->regiser(p, oRow.nCode, oRow.pHandler, oRow.nArgLength, oRow.nAccess, oRow.nCustomerOffset);
    ++nRegistered;
  }
  // Entries are found by the code's low eight bits, so a code of 0x1A3 would land on entry 0xA3,
  // and each code must differ from every other in those bits. REDO is ORed into whatever the entry
  // already holds. It is set even for a listed code whose row was skipped.
  for (uint32_t nCode : kRedone) p->aEntries[nCode & 0xFF].nFlags |= KADU10PROCEDURE_FLAG_REDO;
  // Shared is a way of running under the serialising lock.
  for (uint32_t nCode : kShared) {
    // This uses the same low-byte lookup as the redo pass.
    KADU10PROCEDURE_ENTRY& oEntry = p->aEntries[nCode & 0xFF];
    // SHARED is added only where SERIALISE is already set, so this pass reads the flags as the
    // registrations left them and must come after them. An entry without SERIALISE keeps its flags
    // unchanged.
    if ((oEntry.nFlags & KADU10PROCEDURE_FLAG_SERIALISE) != 0) oEntry.nFlags |= KADU10PROCEDURE_FLAG_SHARED;
  }
  // KEYED is set whatever the other flags are, so GETVOLUME ends with REDO, KEYED and, if
  // serialised, SHARED together.
  for (uint32_t nCode : kKeyed) p->aEntries[nCode & 0xFF].nFlags |= KADU10PROCEDURE_FLAG_KEYED;
  // The count covers registered rows only, not the flag passes.
  return nRegistered;
}
