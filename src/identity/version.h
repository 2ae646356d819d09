// The device's version and identity record: names, model, versions,
// serial number, lens and iris equipment and the ports of the other
// services, gathered from their configuration files, the factory data
// and the local core service.
//
// One record per process (update_version_GetHandle). Every field other
// than `ready` is guarded by `lock`, a recursive lock; the loaders take it
// themselves and may be called with it already held. Texts are owned
// copies from the tracked allocator: null or a private copy, never shared.
#pragma once

#include <atomic>

struct CommonJson;
struct CommonLock;

struct UpdateVersionInfo {
    std::atomic<int> ready;  // 1 once a load has succeeded
    CommonLock *lock;
    char *DeviceName;
    char *ProductName;
    char *DeviceType;
    char *DeviceTypeString;
    char *DeviceModel;
    char *Web;
    char *Tel;
    char *Copyright;
    char *Manufacturer;
    char *Brand;
    char *Country;
    char *City;
    char *Customer;
    char *SensorModel;
    char *Version;
    int SvnNumber;
    char *HardVersion;
    char *BuildDate;
    char *ProductDate;
    char *SerialNumber;
    char *Hardware;
    char *UUID;
    char *AuthMethod;
    char *Mac;  // "eth0", kept current by the discovery reply
    int LensSupport;
    char *LensDrvType;
    char *szLensType;
    int IrisSupport;
    char *IrisType;
    int IsOfDome;
    int IsOfIr;
    char *CustomerSN;
    int RtspEnable;
    int RtspPort;
    int RtspHttpPort;
    int HttpPort;
    int HttpsPort;
    int OnvifPort;        // always equal to HttpsPort
    int OnvifAdaptiveIp;  // -1 when not configured
    char *IotQrCode;
};

// Defaults of a record loaded from nothing.
inline constexpr const char *UPDATE_DEFAULT_DEVICE_TYPE = "IPC";
inline constexpr const char *UPDATE_DEFAULT_DEVICE_TYPE_STRING = "ipc_normal";
inline constexpr const char *UPDATE_DEFAULT_VERSION = "1.0.0";
inline constexpr int UPDATE_DEFAULT_SVN_NUMBER = 1645;

// The other services' files.
inline constexpr const char *UPDATE_MEDIASERVER_CFG = "/usr/etc/cfgfiles/MediaServer.json";
inline constexpr const char *UPDATE_WEBSERVER_CFG = "/usr/etc/cfgfiles/Webserver.json";
inline constexpr const char *UPDATE_WEBSERVER_DEFAULT_CFG = "/usr/etc/default/Webserver.json";
inline constexpr const char *UPDATE_WEBSERVER_RES_CFG = "/update/res/default/Webserver.json";
inline constexpr const char *UPDATE_ONVIF_CFG = "/usr/etc/cfgfiles/Onvif.json";
inline constexpr const char *UPDATE_FACTORYINFO_CFG = "/usr/etc/factoryinfo.json";
inline constexpr const char *UPDATE_CORE_CFG = "/usr/etc/cfgfiles/Core.json";
inline constexpr const char *UPDATE_CORE_DEFAULT_CFG = "/tmp/auto/res/default/Core.json";
inline constexpr const char *UPDATE_CORE_RES_CFG = "/update/res/default/Core.json";
inline constexpr const char *UPDATE_ONVIF_BINARY = "/root/bin/zorv_onvif";

// A configuration file larger than this is refused rather than read.
inline constexpr long UPDATE_CFG_FILE_MAX = 256 * 1024;

// The process-wide record.
UpdateVersionInfo *update_version_GetHandle();

// Writes the web server's HTTP port from the process-wide record into
// *port (0: not known); leaves it when there is no record. Always 0.
int GetHttpPort(int *port);

// Releases every text and clears every field and the ready flag; a lock
// the record already has is kept (other threads may be waiting on it).
void update_version_Clear(UpdateVersionInfo *record);

// Loads a record that is not ready: makes its lock and reads the
// configuration files. -1 for a null record; 0 at once when ready.
int update_version_Init(UpdateVersionInfo *record);

// (Re)loads the record: from the core service when source is 1, else from
// the files. Does nothing on a ready record unless force is set.
int update_version_LoadVer(UpdateVersionInfo *record, int force, int source);

// The two loaders; both always return 0 for a record and take the lock.
int updateLoadVer(UpdateVersionInfo *record);
int updateLoadVersionFromCore(UpdateVersionInfo *record);

// Reads and leniently parses one JSON file into *document, which must be
// empty. 0, or -1 (missing, empty, unreadable, too large, not JSON).
int updateLoadCfg(const char *path, CommonJson **document);

// Copies of SerialNumber, UUID and Mac (without ':') into the caller's
// buffer: 0, or -1 (not ready, null buffer, empty field, text too long).
int udpate_version_GetSN(char *buffer, int size);
int update_version_GetUUID(char *buffer, int size);
int update_version_GetMac(char *buffer, int size);

// Replaces a text field by a copy of text (null clears it). The caller
// holds the record's lock.
void update_version_SetText(char **field, const char *text);
