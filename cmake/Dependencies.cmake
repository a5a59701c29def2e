# Every library comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)

# Imported targets for the libraries Debian ships without a CMake package.
function(kadu_import_library target library header)
  find_library(${target}_LIBRARY NAMES ${library} REQUIRED)
  find_path(${target}_INCLUDE NAMES ${header} PATH_SUFFIXES qrcodegen REQUIRED)
  add_library(KADU::${target} UNKNOWN IMPORTED)
  set_target_properties(KADU::${target} PROPERTIES
    IMPORTED_LOCATION "${${target}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${target}_INCLUDE}")
endfunction()

kadu_import_library(db db-5.3 db.h)
kadu_import_library(geoip GeoIP GeoIP.h)
kadu_import_library(bpf bpf bpf/libbpf.h)
kadu_import_library(config config libconfig.h)
kadu_import_library(hpdf hpdf hpdf.h)
kadu_import_library(qrcodegen qrcodegen qrcodegen.h)
kadu_import_library(cjson cjson cjson/cJSON.h)
kadu_import_library(curl curl curl/curl.h)
find_path(UTHASH_INCLUDE NAMES uthash.h REQUIRED)
