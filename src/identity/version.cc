/*
 * Builds the process-wide identity record g_version. Its sources are the media, web, ONVIF,
 * factory and core configuration files, the core service's IoT and Version replies, the factory
 * data, and the eth0 MAC address. update_version_Init and update_version_LoadVer first make the
 * record lock through ensureLock, then fill the record under that lock, and set ready only after a
 * load returns 0. The copy getters refuse until ready is set. Text fields are heap strings
 * replaced through update_version_SetText and freed through the kAllTexts list.
 */
#include "identity/version.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/netinfo.h"
#include "common/thread.h"
#include "identity/core_client.h"
#include "identity/paths.h"
#include "identity/update_common.h"
#include "json/json.h"

namespace {

// This is the only record the getters and GetHttpPort read. As a static object it starts zeroed,
// with no lock and ready at 0.
UpdateVersionInfo g_version;

// Guards only the making of a missing record lock, which two threads
// (the main loop and a discovery) may attempt at the same moment.
std::mutex g_lockCreation;

// --- reading values out of documents -------------------------------------

int typeOf(int type) { return type & 0xFF; }  // the type code without the flag bits

// The returned pointer points into doc and is valid only while doc lives. A null doc, a missing
// path or a non-string value gives null.
const char *textAt(CommonJson *doc, const char *path) {
    int type = -1;
    const char *text = nullptr;
    if (!doc || !Common_Json_GetAttrValue(doc, -1, path, &type, &text, nullptr, nullptr)) return nullptr;
    return typeOf(type) == COMMON_JSON_STRING ? text : nullptr;
}

// A Number, or a Double cut to its whole part; false when missing or
// of another type.
bool intAt(CommonJson *doc, const char *path, int *value) {
    // On false, *value is left untouched, and callers rely on that to keep a preset value. A
    // Double is truncated toward zero: 3.9 gives 3 and -2.5 gives -2. A Double of 3e9 is refused.
    int type = -1;
    int number = 0;
    double real = 0;
    if (!doc || !Common_Json_GetAttrValue(doc, -1, path, &type, nullptr, &number, &real)) return false;
    if (typeOf(type) == COMMON_JSON_NUMBER) {
        *value = number;
        return true;
    }
    if (typeOf(type) == COMMON_JSON_DOUBLE && real > -2147483648.0 && real < 2147483648.0) {
        *value = static_cast<int>(real);
        return true;
    }
    return false;
}

// A missing document, a missing key or a non-numeric value all give 0. So a config file that is
// absent leaves its ports at 0.
int intOr0(CommonJson *doc, const char *path) {
    int value = 0;
    return intAt(doc, path, &value) ? value : 0;
}

// Owns a parsed configuration document for one load.
struct Doc {
    // Deleted by the destructor. load may be retried only while json is still null, because
    // updateLoadCfg refuses a filled *document. A failed load leaves json null, which is what lets
    // getWebServerConfig and the default core load try the next file.
    CommonJson *json = nullptr;
    Doc() = default;
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    ~Doc() { Common_Json_Delete(json); }
    bool load(const char *devicePath) {
        char path[UPDATE_PATH_MAX];
        return update_paths_Resolve(devicePath, path, sizeof path) && updateLoadCfg(path, &json) == 0;
    }
};

// A file-derived text field and its source in the factory information.
struct FactoryText {
    // A pointer to member, so one loop can write record->*field for every entry.
    char *UpdateVersionInfo::*field;
    const char *path;
    const char *fallback;  // null: the field stays null when the key is missing
};

// Each entry is written on every updateLoadVer: the value at the key, or else the fallback.
// Entries with a non-null fallback always end up non-null, so kCoreFillTexts does not replace them
// later. Hardware, whose fallback is null, can stay null and be filled by the core.
constexpr FactoryText kFactoryTexts[] = {
    {&UpdateVersionInfo::ProductName, "/FactoryInfo/ProductName", ""},
    {&UpdateVersionInfo::Manufacturer, "/FactoryInfo/ManufacturerName", ""},
    {&UpdateVersionInfo::Brand, "/FactoryInfo/Brand", ""},
    {&UpdateVersionInfo::Customer, "/FactoryInfo/Customer", ""},
    {&UpdateVersionInfo::Country, "/FactoryInfo/Country", ""},
    {&UpdateVersionInfo::City, "/FactoryInfo/City", ""},
    {&UpdateVersionInfo::Web, "/FactoryInfo/Web", ""},
    {&UpdateVersionInfo::Tel, "/FactoryInfo/Tel", ""},
    {&UpdateVersionInfo::Copyright, "/FactoryInfo/Copyright", ""},
    {&UpdateVersionInfo::DeviceType, "/FactoryInfo/DeviceType", UPDATE_DEFAULT_DEVICE_TYPE},
    {&UpdateVersionInfo::DeviceModel, "/FactoryInfo/DeviceModel", ""},
    {&UpdateVersionInfo::Version, "/FactoryInfo/SwVersion", UPDATE_DEFAULT_VERSION},
    {&UpdateVersionInfo::ProductDate, "/FactoryInfo/ProductDate", ""},
    {&UpdateVersionInfo::BuildDate, "/FactoryInfo/BuildDate", ""},
    {&UpdateVersionInfo::SensorModel, "/FactoryInfo/SensorModel", ""},
    {&UpdateVersionInfo::LensDrvType, "/FactoryInfo/AutoLens/LensDrvType", ""},
    {&UpdateVersionInfo::szLensType, "/FactoryInfo/AutoLens/LensType", ""},
    {&UpdateVersionInfo::IrisType, "/FactoryInfo/AutoIris/IrisType", ""},
    {&UpdateVersionInfo::Hardware, "/FactoryInfo/Hardware", nullptr},
};

// Texts the core service fills only where the record holds none.
struct CoreText {
    char *UpdateVersionInfo::*field;
    const char *key;
};

// Applied after kCoreSetTexts in updateLoadVersionFromCore, and only to fields that are still
// null.
constexpr CoreText kCoreFillTexts[] = {
    {&UpdateVersionInfo::Hardware, "Hardware"},
    {&UpdateVersionInfo::AuthMethod, "AuthMethod"},
    {&UpdateVersionInfo::ProductName, "ProductName"},
    {&UpdateVersionInfo::DeviceType, "DeviceType"},
    {&UpdateVersionInfo::DeviceModel, "DeviceModel"},
    {&UpdateVersionInfo::Country, "Country"},
    {&UpdateVersionInfo::City, "City"},
    {&UpdateVersionInfo::Web, "Web"},
    {&UpdateVersionInfo::Tel, "Tel"},
    {&UpdateVersionInfo::Copyright, "Copyright"},
    {&UpdateVersionInfo::Manufacturer, "Manufacturer"},
    {&UpdateVersionInfo::Brand, "Brand"},
    {&UpdateVersionInfo::Customer, "Customer"},
    {&UpdateVersionInfo::SensorModel, "SensorModel"},
    {&UpdateVersionInfo::LensDrvType, "LensDrvType"},
    {&UpdateVersionInfo::szLensType, "LensType"},
    {&UpdateVersionInfo::IrisType, "IrisType"},
    {&UpdateVersionInfo::Version, "Version"},
    {&UpdateVersionInfo::HardVersion, "HardVersion"},
    {&UpdateVersionInfo::BuildDate, "BuildDate"},
    {&UpdateVersionInfo::ProductDate, "ProductDate"},
};

// Texts the core service always sets when its reply carries them.
constexpr CoreText kCoreSetTexts[] = {
    {&UpdateVersionInfo::DeviceName, "DeviceName"},
    {&UpdateVersionInfo::SerialNumber, "SerialNumber"},
    {&UpdateVersionInfo::CustomerSN, "CustomerSN"},
};

struct CoreInt {
    int UpdateVersionInfo::*field;
    const char *key;
};

// Written every time the core reply carries Data. A key missing from that Data sets its field to
// 0.
constexpr CoreInt kCoreInts[] = {
    {&UpdateVersionInfo::IsOfDome, "IsOfDome"},       {&UpdateVersionInfo::IsOfIr, "IsOfIr"},
    {&UpdateVersionInfo::LensSupport, "LensSupport"}, {&UpdateVersionInfo::IrisSupport, "IrisSupport"},
    {&UpdateVersionInfo::SvnNumber, "SvnNumber"},
};

// update_version_Clear frees exactly these fields. A text field not listed here keeps its memory
// and value across a clear.
char *UpdateVersionInfo::*const kAllTexts[] = {
    &UpdateVersionInfo::DeviceName,   &UpdateVersionInfo::ProductName, &UpdateVersionInfo::DeviceType,
    &UpdateVersionInfo::DeviceTypeString, &UpdateVersionInfo::DeviceModel, &UpdateVersionInfo::Web,
    &UpdateVersionInfo::Tel,          &UpdateVersionInfo::Copyright,   &UpdateVersionInfo::Manufacturer,
    &UpdateVersionInfo::Brand,        &UpdateVersionInfo::Country,     &UpdateVersionInfo::City,
    &UpdateVersionInfo::Customer,     &UpdateVersionInfo::SensorModel, &UpdateVersionInfo::Version,
    &UpdateVersionInfo::HardVersion,  &UpdateVersionInfo::BuildDate,   &UpdateVersionInfo::ProductDate,
    &UpdateVersionInfo::SerialNumber, &UpdateVersionInfo::Hardware,    &UpdateVersionInfo::UUID,
    &UpdateVersionInfo::AuthMethod,   &UpdateVersionInfo::Mac,         &UpdateVersionInfo::LensDrvType,
    &UpdateVersionInfo::szLensType,   &UpdateVersionInfo::IrisType,    &UpdateVersionInfo::CustomerSN,
    &UpdateVersionInfo::IotQrCode,
};

// --- the serial number made from the MAC address --------------------------

inline constexpr int kSerialSize = 21;  // 20 characters and the terminator

// Returns the value of one hex digit in either case, or -1 for any other character, such as 'g' or
// ':'.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "xx:xx:xx:xx:xx:xx" in either case, nothing more.
bool parseMac(const char *text, unsigned char mac[6]) {
    // A length of 17 is six two-digit pairs plus five colons. For example, "00:1A:2b:3C:4d:5E"
    // parses to the bytes 00 1a 2b 3c 4d 5e.
    if (!text || std::strlen(text) != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const char *p = text + i * 3;
        int hi = hexDigit(p[0]);
        int lo = hexDigit(p[1]);
        // Only the first five pairs need a colon after them. The sixth is followed by the
        // terminator, which the length check has already placed.
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':')) return false;
        mac[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// Without a MAC address the number comes from the clock. It is made once
// per process: a serial number that changed at every reload would make
// the camera unreachable for the tools that address it by that number.
void serialFromClock(char out[kSerialSize]) {
    static std::once_flag once;
    static char made[kSerialSize];
    // call_once makes the text on the first call only. Concurrent first callers wait for it, and
    // every later call copies the same bytes.
    std::call_once(once, [] {
        int seconds = 0;
        Common_GetCurrentTime(&seconds, nullptr);
        // Twelve zeros followed by the seconds as eight upper-case hex digits. For example, 255
        // seconds gives "000000000000000000FF", which is 20 characters.
        std::snprintf(made, sizeof made, "000000000000%08X", static_cast<unsigned>(seconds));
    });
    std::memcpy(out, made, kSerialSize);
}

void serialFromMac(char out[kSerialSize]) {
    char *macText = nullptr;
    unsigned char mac[6];
    // The output is eight zeros followed by the six bytes in lower-case hex, whatever the case of
    // the input. For example, 00:1A:2B:3C:4D:5E gives "00000000001a2b3c4d5e". A failed lookup or a
    // malformed text falls back to the clock.
    if (Common_GetLocalNetInfo("eth0", 0, nullptr, nullptr, nullptr, &macText) == 0 && parseMac(macText, mac))
        std::snprintf(out, kSerialSize, "00000000%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3],
                      mac[4], mac[5]);
    else
        serialFromClock(out);
    LOG_INFO("pszMac:[%s]\n", macText ? macText : "");
    Common_Free(macText, __func__, __LINE__);
}

// "/FactoryInfo/IsofDome" and "/FactoryInfo/IsofIr" are texts such as
// "yes" and "no"; a number is read as a flag.
void loadFlag(CommonJson *factory, const char *path, bool yesOnly, int *field) {
    int type = -1;
    const char *text = nullptr;
    int number = 0;
    if (!factory || !Common_Json_GetAttrValue(factory, -1, path, &type, &text, &number, nullptr)) return;
    // A missing path, or a type other than a string or a Number, leaves *field unchanged. With
    // yesOnly, only a text starting with lower-case 'y' gives 1, so "Yes" gives 0. Without it,
    // only a text starting with 'n' gives 0, so "true" gives 1.
    if (typeOf(type) == COMMON_JSON_STRING && text)
        *field = yesOnly ? (text[0] == 'y') : (text[0] != 'n');
    else if (typeOf(type) == COMMON_JSON_NUMBER)
        *field = number != 0;
}

// The web server's settings: its own copy, else the default copies.
void getWebServerConfig(Doc *web) {
    // Tries three files in order and stops at the first that loads. If all three fail, web->json
    // stays null and the web ports read as 0.
    if (web->load(UPDATE_WEBSERVER_CFG)) return;
    LOG_INFO("Load %s failed.\n", UPDATE_WEBSERVER_CFG);
    if (web->load(UPDATE_WEBSERVER_DEFAULT_CFG)) return;
    LOG_INFO("Load %s failed.\n", UPDATE_WEBSERVER_DEFAULT_CFG);
    if (!web->load(UPDATE_WEBSERVER_RES_CFG)) LOG_INFO("Get webserver config error.\n");
}

// Holds the record lock from construction to the end of the enclosing scope.
struct ScopedRecordLock {
    CommonLock *lock;
    explicit ScopedRecordLock(CommonLock *l) : lock(l) { Common_Lock(lock); }
    ScopedRecordLock(const ScopedRecordLock &) = delete;
    ScopedRecordLock &operator=(const ScopedRecordLock &) = delete;
    ~ScopedRecordLock() { Common_UnLock(lock); }
};

int ensureLock(UpdateVersionInfo *record, const char *name) {
    // The mutex makes the check and the creation one step, so two callers racing here make only
    // one lock. The function returns 0 when the lock already exists, or else Common_Lock_Create's
    // result.
    std::lock_guard<std::mutex> guard(g_lockCreation);
    if (record->lock) return 0;
    return Common_Lock_Create(&record->lock, name);
}

}  // namespace

UpdateVersionInfo *update_version_GetHandle() { return &g_version; }

// Always returns 0. With a null port nothing is written.
int GetHttpPort(int *port) {
    if (!port) return 0;
    UpdateVersionInfo *version = update_version_GetHandle();
    if (!version) return 0;
    CommonLockGuard guard(version->lock);
    *port = version->HttpPort;
    return 0;
}

void update_version_SetText(char **field, const char *text) {
    if (!field) return;
    // Without this check, passing a field's own text would free it before it is copied. A null
    // text leaves the field null.
    if (*field == text) return;
    Common_Free(*field, __func__, __LINE__);
    *field = text ? Common_StrDup(text, __func__, __LINE__) : nullptr;
}

void update_version_Clear(UpdateVersionInfo *record) {
    if (!record) return;
    // Frees every kAllTexts field, zeroes the numeric fields, and clears ready, so the getters
    // refuse until the next successful load.
    ScopedRecordLock guard(record->lock);
    for (auto field : kAllTexts) update_version_SetText(&(record->*field), nullptr);
    record->ready = 0;
    record->SvnNumber = 0;
    record->LensSupport = record->IrisSupport = record->IsOfDome = record->IsOfIr = 0;
    record->RtspEnable = record->RtspPort = record->RtspHttpPort = 0;
    record->HttpPort = record->HttpsPort = record->OnvifPort = record->OnvifAdaptiveIp = 0;
}

int updateLoadCfg(const char *path, CommonJson **document) {
    // *document must be null on entry. The function sets it only after a full read parses, and
    // returns 0 exactly when it was set.
    if (!path || !document || *document) {
        LOG_ERROR("Enter parameters error.\n");
        return -1;
    }
    // "e" is the glibc flag that opens the file close-on-exec.
    FILE *file = std::fopen(path, "re");
    if (!file) {
        LOG_INFO("fopen %s error.\n", path);
        return -1;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    // An oversized file is not read at all. A failed seek or ftell (size -1) and an empty file
    // (size 0) also skip the read, so each of these returns -1.
    if (size > UPDATE_CFG_FILE_MAX) {
        LOG_ERROR("%s is larger than %ld bytes.\n", path, UPDATE_CFG_FILE_MAX);
        size = -1;
    }
    if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
        // One extra byte holds the terminator that the parser needs.
        auto *text = static_cast<char *>(Common_Malloc(static_cast<int>(size) + 1, nullptr, "updateLoadCfg", __LINE__));
        if (text) {
            size_t got = std::fread(text, 1, static_cast<size_t>(size), file);
            text[got] = 0;
            // A short read leaves the document unparsed, so the call returns -1.
            if (got == static_cast<size_t>(size)) *document = Common_Json_Parse(text, nullptr, nullptr);
            Common_Free(text, "updateLoadCfg", __LINE__);
        }
    }
    std::fclose(file);
    return *document ? 0 : -1;
}

int updateLoadVer(UpdateVersionInfo *record) {
    if (!record) return -1;
    // The record lock is held for the whole load, including the core question, which may wait up
    // to UPDATE_CORE_WAIT_MS. Readers of the record block during that time. Every source is
    // optional, so the function returns 0 even when all of them fail.
    ScopedRecordLock guard(record->lock);

    Doc media;
    if (!media.load(UPDATE_MEDIASERVER_CFG)) LOG_INFO("Get mediaserver config error.\n");
    CommonJson *rtsp = Common_Json_GetItem(media.json, -1, "MediaServer/Rtsp");

    Doc web;
    getWebServerConfig(&web);

    Doc onvif;
    if (!onvif.load(UPDATE_ONVIF_CFG)) LOG_INFO("Get onvif config error.\n");
    Doc factory;
    if (!factory.load(UPDATE_FACTORYINFO_CFG)) LOG_INFO("Get factory config error.\n");
    Doc core;
    if (!core.load(UPDATE_CORE_CFG)) LOG_INFO("Get core config error.\n");
    CommonJson *coreVersion = Common_Json_GetItem(core.json, -1, "Version");

    Doc iot;
    // The reply's "/Data" is duplicated so that iot owns its own copy once the reply is deleted
    // two lines later.
    if (CommonJson *request = update_core_NewRequest("/aliIoT4zorv/iotcfg", "get", 0)) {
        CommonJson *reply = nullptr;
        if (update_core_Ask(request, &reply, UPDATE_CORE_WAIT_MS) == 0)
            iot.json = Common_Json_Duplicate(Common_Json_GetItem(reply, -1, "/Data"), 1);
        Common_Json_Delete(reply);
        Common_Json_Delete(request);
    }
    if (!iot.json) LOG_INFO("Get iot config error.\n");

    record->RtspEnable = intOr0(rtsp, "Enable");
    record->RtspPort = intOr0(rtsp, "RtspPort");
    record->RtspHttpPort = intOr0(rtsp, "HttpPort");
    record->HttpPort = intOr0(web.json, "HttpPort");
    record->HttpsPort = intOr0(web.json, "HttpsPort");
    record->OnvifPort = record->HttpsPort;

    char binary[UPDATE_PATH_MAX];
    // Preset to -1 because intAt leaves its target untouched on failure. A source without
    // AdaptiveIp therefore yields -1, not 0. When the ONVIF binary exists, the ONVIF settings are
    // used; otherwise the web server's "OnvifCfg" is used.
    record->OnvifAdaptiveIp = -1;
    if (update_paths_Resolve(UPDATE_ONVIF_BINARY, binary, sizeof binary) && Common_File_IsExist(binary))
        intAt(onvif.json, "AdaptiveIp", &record->OnvifAdaptiveIp);
    else
        intAt(web.json, "OnvifCfg/AdaptiveIp", &record->OnvifAdaptiveIp);

    // A reply without "QRCode", or no reply at all, sets the field to null.
    update_version_SetText(&record->IotQrCode, textAt(iot.json, "QRCode"));

    const char *deviceName = textAt(coreVersion, "DeviceName");
    // Declared outside the if block because deviceName may point into coreDefault.json, which must
    // still exist when update_version_SetText copies it below.
    Doc coreDefault;
    // The name is taken from the core config's "Version" first, then from the default core config
    // (its second copy only if the first fails to load), then from the factory info, and finally
    // "" when none has it.
    if (!deviceName) {
        if (!coreDefault.load(UPDATE_CORE_DEFAULT_CFG) && !coreDefault.load(UPDATE_CORE_RES_CFG))
            LOG_INFO("Get default config error.\n");
        deviceName = textAt(coreDefault.json, "Version/DeviceName");
    }
    if (!deviceName) deviceName = textAt(factory.json, "/FactoryInfo/DeviceName");
    update_version_SetText(&record->DeviceName, deviceName ? deviceName : "");

    for (const FactoryText &t : kFactoryTexts) {
        const char *text = textAt(factory.json, t.path);
        update_version_SetText(&(record->*t.field), text ? text : t.fallback);
    }
    const char *typeString = textAt(coreVersion, "DeviceTypeString");
    update_version_SetText(&record->DeviceTypeString, typeString ? typeString : UPDATE_DEFAULT_DEVICE_TYPE_STRING);

    int svn = 0;
    // A missing value, a non-numeric value or a value of 0 all give UPDATE_DEFAULT_SVN_NUMBER.
    record->SvnNumber = (intAt(factory.json, "/FactoryInfo/SvnNumber", &svn) && svn != 0) ? svn : UPDATE_DEFAULT_SVN_NUMBER;

    // The factory data's hardware version is preferred over "/FactoryInfo/HwVersion". It is freed
    // only after update_version_SetText has copied it.
    char *hardVersion = update_common_GetHardwareVersion();
    const char *hw = hardVersion ? hardVersion : textAt(factory.json, "/FactoryInfo/HwVersion");
    update_version_SetText(&record->HardVersion, hw ? hw : UPDATE_DEFAULT_VERSION);
    Common_Free(hardVersion, __func__, __LINE__);

    loadFlag(factory.json, "/FactoryInfo/IsofDome", false, &record->IsOfDome);
    loadFlag(factory.json, "/FactoryInfo/IsofIr", true, &record->IsOfIr);
    record->LensSupport = intOr0(factory.json, "/FactoryInfo/AutoLens/LensSupport");
    record->IrisSupport = intOr0(factory.json, "/FactoryInfo/AutoIris/IrisSupport");

    LOG_INFO("szUUID:[%s]\n", record->UUID ? record->UUID : "");

    // The serial number is taken from the factory data first, then from the core config's
    // "Version/SerialNumber", then from the eth0 MAC, and finally from the clock. made is declared
    // in this scope because serial may point into it when SetText copies it.
    char *factorySerial = update_common_GetSerialNumber();
    const char *serial = factorySerial ? factorySerial : textAt(coreVersion, "SerialNumber");
    char made[kSerialSize];
    if (!serial) {
        serialFromMac(made);
        serial = made;
    }
    update_version_SetText(&record->SerialNumber, serial);
    Common_Free(factorySerial, __func__, __LINE__);
    return 0;
}

int updateLoadVersionFromCore(UpdateVersionInfo *record) {
    if (!record) return -1;
    // On a failed question, or a reply without "/Data", the record is left unchanged and 0 is
    // still returned. data points into reply, which is why reply is deleted only after all the
    // loops.
    ScopedRecordLock guard(record->lock);
    CommonJson *request = update_core_NewRequest("/Core/Version", "get", 0);
    CommonJson *reply = nullptr;
    CommonJson *data = nullptr;
    if (request && update_core_Ask(request, &reply, UPDATE_CORE_WAIT_MS) == 0)
        data = Common_Json_GetItem(reply, -1, "/Data");
    if (data) {
        for (const CoreText &t : kCoreSetTexts) {
            const char *text = textAt(data, t.key);
            // A text is replaced only when Common_StrCmp reports a difference from the current
            // field.
            if (text && Common_StrCmp(text, record->*t.field) != 0) update_version_SetText(&(record->*t.field), text);
        }
        // Unlike the other texts, the UUID is replaced whenever the reply carries one, and the old
        // value is logged first.
        if (const char *uuid = textAt(data, "UUID")) {
            if (record->UUID) LOG_DEBUG("The old UUID: %s.\n", record->UUID);
            update_version_SetText(&record->UUID, uuid);
            LOG_DEBUG("Get UUID: %s\n", uuid);
        }
        for (const CoreInt &n : kCoreInts) record->*n.field = intOr0(data, n.key);
        for (const CoreText &t : kCoreFillTexts) {
            const char *text = textAt(data, t.key);
            if (text && !(record->*t.field)) update_version_SetText(&(record->*t.field), text);
        }
    }
    Common_Json_Delete(reply);
    Common_Json_Delete(request);
    return 0;
}

int update_version_Init(UpdateVersionInfo *record) {
    if (!record) return -1;
    // A record that is already ready is returned as it is. Otherwise it is cleared, given a lock,
    // and loaded.
    if (record->ready) return 0;
    update_version_Clear(record);
    int ret = ensureLock(record, "Update_Version_Lock");
    if (ret != 0) {
        LOG_ERROR("Create update_version lock error.\n");
        return ret;
    }
    ret = updateLoadVer(record);
    if (ret != 0) {
        LOG_ERROR("update load verions fail.\n");
        // The lock is destroyed under the creation mutex, so a concurrent ensureLock sees either
        // the old lock or none.
        std::lock_guard<std::mutex> guard(g_lockCreation);
        Common_Lock_Destroy(&record->lock);
        return ret;
    }
    record->ready = 1;
    return 0;
}

// force reloads a record that is already ready. A source of 1 asks the core service, and any other
// value reads the files. The record is not cleared first, so a core reload keeps the texts that
// are already set wherever kCoreFillTexts would otherwise fill them.
int update_version_LoadVer(UpdateVersionInfo *record, int force, int source) {
    if (!record) return -1;
    if (record->ready && !force) return 0;
    int ret = ensureLock(record, "Update_version_lock");
    if (ret != 0) {
        LOG_ERROR("Create update_version lock error.\n");
        return ret;
    }
    ret = source == 1 ? updateLoadVersionFromCore(record) : updateLoadVer(record);
    if (ret != 0) {
        LOG_ERROR("update load verions fail.\n");
        return ret;
    }
    record->ready = 1;
    return 0;
}

namespace {

// These are the outcomes of copyField, which each getter maps to its own log line and to -1.
enum class CopyResult { Ok, NotReady, NullBuffer, Empty, TooLong };

// Copies one text field under the lock; *length gets its length.
CopyResult copyField(char *UpdateVersionInfo::*field, char *buffer, int size, bool dropColons, int *length) {
    UpdateVersionInfo *record = &g_version;
    // ready is read before the lock is taken, so a record that is not ready is refused without
    // locking.
    if (!record->ready) return CopyResult::NotReady;
    if (!buffer) return CopyResult::NullBuffer;
    ScopedRecordLock guard(record->lock);
    const char *text = record->*field;
    if (!text || !*text) return CopyResult::Empty;
    *length = static_cast<int>(std::strlen(text));
    // The full text length counts, colons included, even though colons are dropped later. A
    // 17-character MAC such as "00:1a:2b:3c:4d:5e" needs a size of at least 18, although only 12
    // characters and a terminator are written.
    if (*length >= size) return CopyResult::TooLong;
    int out = 0;
    for (const char *p = text; *p; ++p)
        if (!(dropColons && *p == ':')) buffer[out++] = *p;
    buffer[out] = 0;
    return CopyResult::Ok;
}

}  // namespace

// Returns 0 with the serial number copied into buffer. Any other outcome logs its reason and
// returns -1.
int udpate_version_GetSN(char *buffer, int size) {
    int length = 0;
    switch (copyField(&UpdateVersionInfo::SerialNumber, buffer, size, false, &length)) {
        case CopyResult::Ok: return 0;
        case CopyResult::NotReady: LOG_ERROR("The device version NOT READY.\n"); break;
        case CopyResult::NullBuffer: LOG_ERROR("pcSerialNum is NULL.\n"); break;
        case CopyResult::Empty: LOG_ERROR("The IPC sn is NULL.\n"); break;
        case CopyResult::TooLong: LOG_ERROR("Enter SN buffer len(%d) <= %d.\n", size, length); break;
    }
    return -1;
}

// Same as the serial getter, applied to the UUID. The UUID is set only by
// updateLoadVersionFromCore, so it stays empty until the core has answered.
int update_version_GetUUID(char *buffer, int size) {
    int length = 0;
    switch (copyField(&UpdateVersionInfo::UUID, buffer, size, false, &length)) {
        case CopyResult::Ok: return 0;
        case CopyResult::NotReady: LOG_ERROR("The device version NOT READY.\n"); break;
        case CopyResult::NullBuffer: LOG_ERROR("pcUUID is NULL.\n"); break;
        case CopyResult::Empty: LOG_ERROR("The UUID is NULL.\n"); break;
        case CopyResult::TooLong: LOG_ERROR("Enter uuid buffer len(%d) <= %d.\n", size, length); break;
    }
    return -1;
}

// Colons are dropped, so "00:1a:2b:3c:4d:5e" is copied out as "001a2b3c4d5e".
int update_version_GetMac(char *buffer, int size) {
    int length = 0;
    switch (copyField(&UpdateVersionInfo::Mac, buffer, size, true, &length)) {
        case CopyResult::Ok: return 0;
        case CopyResult::NotReady: LOG_ERROR("The device version NOT READY.\n"); break;
        case CopyResult::NullBuffer: LOG_ERROR("pcMac is NULL.\n"); break;
        case CopyResult::Empty: LOG_ERROR("The IPC mac is NULL.\n"); break;
        case CopyResult::TooLong: LOG_ERROR("Enter MAC buffer len(%d) <= %d.\n", size, length); break;
    }
    return -1;
}
