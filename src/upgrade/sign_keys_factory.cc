// The keys of the device's factory data. Apart from the parsing, so that
// tools that read key files link nothing of the device.
#include <memory>

#include "common/memory.h"
#include "platform/factory.h"
#include "platform/factory_file.h"
#include "upgrade/sign_keys.h"

namespace {

// Large enough for the whole factory data, so that a value too long for
// the buffer can never pass for a missing one: a camera with keys must
// not install unverified files because of a long line.
constexpr int kValueBufferSize = PLATFORM_FACTORY_FILE_MAX + 1;

struct BufferFree {
    void operator()(char *buffer) const { TIDE_FREE(buffer); }
};

}  // namespace

namespace {

UpdateSignKeysResult LoadItem(PlatformFactoryItem item, UpdateSignKeys *keys) {
    if (!keys) return UPDATE_SIGN_KEYS_BAD;
    keys->count = 0;
    std::unique_ptr<char, BufferFree> value(static_cast<char *>(TIDE_MALLOC(kValueBufferSize)));
    if (!value) return UPDATE_SIGN_KEYS_BAD;
    const int length = Platform_Factory_Read(item, value.get(), kValueBufferSize);
    // Only data read whole without the line leaves a check off: data that
    // is there but unreadable may hold keys. A device with no factory data
    // at all takes requests unsigned, but installs no upgrade file: its
    // file check would be off for a reason nobody chose.
    if (length == PLATFORM_FACTORY_MISSING) return UPDATE_SIGN_KEYS_NONE;
    if (length == PLATFORM_FACTORY_NO_DATA && item == PLATFORM_FACTORY_ADMIN_KEYS) return UPDATE_SIGN_KEYS_NONE;
    if (length < 0) return UPDATE_SIGN_KEYS_BAD;
    return updateSign_ParseKeys(value.get(), length, keys);
}

}  // namespace

UpdateSignKeysResult updateSign_LoadKeys(UpdateSignKeys *keys) { return LoadItem(PLATFORM_FACTORY_UPGRADE_KEYS, keys); }

UpdateSignKeysResult updateSign_LoadAdminKeys(UpdateSignKeys *keys) { return LoadItem(PLATFORM_FACTORY_ADMIN_KEYS, keys); }
