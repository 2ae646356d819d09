#include "core/prepare.h"

#include "common/log.h"
#include "core/update_info.h"
#include "device/device_ops.h"

namespace {

// The device's own stop script replaces the built-in list when present.
constexpr const char *kStopScriptOne = "/root/killone.sh";

// One shell line, so that the services go down together. pkill matches
// the kernel's process name, which holds 15 characters: longer service
// names are given by those 15, which match on every pkill, where the full
// name matches nothing on some.
constexpr const char *kStopList =
    "touch /tmp/core_debug;"
    "pkill -9 udevd;"
    "pkill -9 syslogd;"
    "pkill -9 zorv_board;"
    "pkill -9 zorv_ptz;"
    "pkill -9 zorv_network;"
    "pkill -9 zorv_onvif;"
    "pkill -9 zorv_record;"
    "pkill -9 zorv_event;"
    "pkill -9 zorv_filemanage;"
    "pkill -9 zorv_smartserve;"
    "pkill -9 zorv_alarm;"
    "pkill -9 zorv_access_hos;"
    "pkill -9 zorv_mediaserve;"
    "pkill -9 zorv_websocket;"
    "pkill -9 zorv_person_rec;"
    "pkill -9 zorv_zkdc;"
    "pkill -9 zorv_gyro;"
    "killall -9 appinstall;"
    "killall udhcpc;"  // the DHCP client may release its lease on the way out
    "killall -9 snmptrap.sh";

// Shared memory of the media pipeline carries this key prefix.
constexpr const char *kRemoveSharedMemory =
    "for i in $(ipcs -m | grep 0xbeb | awk -F ' ' '{print $2}');do ipcrm -m $i;done";

constexpr int kSettleAfterKillSeconds = 2;

}  // namespace

void killProcess() {
    const UpdateDeviceOps &ops = update_device_Ops();
    LOG_DEBUG("[Update] kill some modules, ready to update\n");
    if (update_device_FileExists(kStopScriptOne)) {
        ops.system("touch /tmp/core_debug;/root/killone.sh");
    } else {
        ops.system(kStopList);
        ops.system("killall auto.sh;pkill -9 Alpr");
        ops.system(kRemoveSharedMemory);
    }
    ops.sleep(kSettleAfterKillSeconds);
    ops.system("sysctl -w vm.drop_caches=3;sync;free;");
    bstart = 1;
}
