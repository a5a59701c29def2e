// KADU10CORE_CONTROL: the server's one global control block. main zeroes it
// before anything else; every area's Init and Term get their own block inside
// it and every handler gets the whole block. Areas join the block in their
// fixed order as they are built.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstdint>
#include <type_traits>

#include "QEL/QELTCPServer.h"
#include "access/groups/KADU10AD.h"
#include "access/groups/KADU10Group.h"
#include "access/logon/KADU10Password.h"
#include "access/users/KADU10User.h"
#include "db/KADU10DB.h"
#include "db/spool/KADU10EMail.h"
#include "db/spool/KADU10Journal.h"
#include "inventory/barcode/KADU10Barcode.h"
#include "inventory/customer/KADU10Customer.h"
#include "inventory/customer/KADU10Media.h"
#include "inventory/schedule/KADU10Holiday.h"
#include "inventory/schedule/KADU10SMAN.h"
#include "inventory/site/KADU10Certificate.h"
#include "inventory/site/KADU10Repository.h"
#include "inventory/site/KADU10Zone.h"
#include "inventory/volume/KADU10Volume.h"
#include "options/KADU10Option.h"
#include "process/KADU10BPFMap.h"
#include "records/attributes/KADU10Attribute.h"
#include "records/attributes/KADU10Dictionary.h"
#include "records/catalog/KADU10Catalog.h"
#include "records/files/KADU10DRStrategy.h"
#include "records/files/KADU10DSN.h"
#include "records/files/KADU10File.h"
#include "records/history/KADU10Favorite.h"
#include "records/history/KADU10Note.h"
#include "records/history/KADU10Track.h"
#include "records/library/KADU10Inventory.h"
#include "records/messages/KADU10Message.h"
#include "records/movement/KADU10Cluster.h"
#include "records/movement/KADU10Consignment.h"
#include "records/movement/KADU10Container.h"
#include "records/movement/KADU10Stock.h"
#include "records/movement/KADU10Tag.h"
#include "session/KADU10Health.h"
#include "session/KADU10Procedure.h"
#include "session/KADU10Stats.h"
#include "session/KADU10Supervisor.h"
#include "session/KADU10Thread.h"

// Bits of KADU10CORE_CONTROL::nFlags.
inline constexpr uint8_t KADU10CORE_FLAG_BLANKPASSWORD = 1;  // -r; taken by the one logon that uses it
inline constexpr uint8_t KADU10CORE_FLAG_NOREPLICATION = 2;  // -X
inline constexpr uint8_t KADU10CORE_FLAG_NOJOURNAL = 4;      // journal switched off
inline constexpr uint8_t KADU10CORE_FLAG_NOHISTORY = 8;      // history switched off
inline constexpr uint8_t KADU10CORE_FLAG_DEVELOPER = 16;     // KADUDEVELOPEROUTPUT
inline constexpr uint8_t KADU10CORE_FLAG_COREDUMP = 32;      // -D

struct KADU10CORE_CONTROL {
  uint32_t nServerStart;  // server-start counter, first field of every KADUSESSIONID
  const char* psNotice;
  uint32_t nServerID;
  uint32_t nMaxAttributes;  // -M
  QELTCPSERVER_CONTROL oTCPServer;
  uint8_t nFlags;
  const char* psCompile;
  char* psHome;            // -h; the database Init applies the default
  char* psGeoIP;           // -g
  char* psJournalFilter;   // -J
  char* psHistoryFilter;   // -H
  uint16_t nPort;          // -p
  int32_t nErrorFileMode;  // -l
  int32_t nPID;
  pthread_t tMainThread;
  KADU10BPFMAP_CONTROL oBPFMap;  // -B; its descriptor is -1 when no map is attached
  // Shows a line that was logged on the operator's terminal at once, also
  // while the start holds its lines aside; NULL shows nothing more.
  void (*tell)(const char* psLine);

  KADU10AD_CONTROL oAD;
  KADU10DB_CONTROL oDB;
  KADU10JOURNAL_CONTROL oJournal;
  KADU10THREAD_CONTROL oThread;
  KADU10STATS_CONTROL oStats;
  KADU10PROCEDURE_CONTROL oProcedure;
  KADU10BARCODE_CONTROL oBarcode;
  KADU10OPTION_CONTROL oOption;
  KADU10USER_CONTROL oUser;
  KADU10SUPERVISOR_CONTROL oSupervisor;
  KADU10EMAIL_CONTROL oEMail;
  KADU10GROUP_CONTROL oGroup;
  KADU10DSN_CONTROL oDSN;
  KADU10PASSWORD_CONTROL oPassword;
  KADU10HEALTH_CONTROL oHealth;
  KADU10ATTRIBUTE_CONTROL oAttribute;
  KADU10CUSTOMER_CONTROL oCustomer;
  KADU10MESSAGE_CONTROL oMessage;
  KADU10PLATFORM_CONTROL oPlatform;
  KADU10MEDIA_CONTROL oMedia;
  KADU10REPOSITORY_CONTROL oRepository;
  KADU10VOLUME_CONTROL oVolume;
  KADU10ZONE_CONTROL oZone;
  KADU10HOLIDAY_CONTROL oHoliday;
  KADU10SMAN_CONTROL oSMAN;
  KADU10CERTIFICATE_CONTROL oCertificate;
  KADU10DRSTRATEGY_CONTROL oDRStrategy;
  KADU10TRACK_CONTROL oTrack;
  KADU10FAVORITE_CONTROL oFavorite;
  KADU10NOTE_CONTROL oNote;
  KADU10TAG_CONTROL oTag;
  KADU10CONTAINER_CONTROL oContainer;
  KADU10STOCK_CONTROL oStock;
  KADU10CONSIGNMENT_CONTROL oConsignment;
  KADU10CATALOG_CONTROL oCatalog;
  KADU10CLUSTER_CONTROL oCluster;
  KADU10DICTIONARY_CONTROL oDictionary;
  KADU10FILE_CONTROL oFile;
  KADU10INVENTORY_CONTROL oInventory;
};
static_assert(std::is_trivially_copyable_v<KADU10CORE_CONTROL>);

// The -r logon of the built-in administrator: 1 for the one logon that may
// use it (a loopback peer while the flag is set; the flag is cleared in the
// same atomic step), 0 otherwise.
int KADU10Core_TakeBlankPasswordLogon(KADU10CORE_CONTROL* pCore, const sockaddr_in* pPeer);
