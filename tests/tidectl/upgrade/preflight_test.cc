// A file checked on the PC against what the camera says it checks: every
// refusal the camera would make after stopping its services, made before.
#include "tidectl/upgrade/preflight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "upgrade/sign_helper.h"
#include "upgrade/upgrade_file_builder.h"

namespace tidectl {
namespace {

using upgrade_file::Bytes;
using upgrade_file::Pattern;

class PreflightTest : public ::testing::Test {
protected:
    ~PreflightTest() override {
        for (const std::string &p : paths_) ::unlink(p.c_str());
    }
    UpgradeFile Load(const Bytes &bytes) {
        char path[] = "/tmp/preflight_test.XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        paths_.push_back(path);
        UpgradeFile file;
        std::string error;
        EXPECT_TRUE(CheckUpgradeFile(path, &file, &error)) << error;
        return file;
    }
    std::vector<std::string> paths_;
};

TEST_F(PreflightTest, RefusesWhatTheCameraWouldRefuseInItsOwnWords) {
    const upgrade_file::SignKey key = upgrade_file::MakeSignKey(1), other = upgrade_file::MakeSignKey(2);
    const Bytes rpuf = upgrade_file::Rpuf({0xA31C}, {{128, 256, Pattern(3000, 1)}});
    const Bytes bupf = upgrade_file::Bupf({0x1111}, {{20, Pattern(2000, 2), "app"}}, false);
    // A byte of the signature: the file stays a whole RPUF image, which
    // only the signature check can refuse.
    Bytes changed = upgrade_file::Signed(rpuf, key);
    changed.back() ^= 1;
    CameraCapabilities camera;
    camera.boardNumber = 0xA31C;
    camera.boardType = 0xA31C;
    camera.freeKb = 1 << 20;
    CameraCapabilities withKeys = camera;
    withKeys.keysRequired = true;
    withKeys.fileKeys = upgrade_file::KeyHex(other) + "," + upgrade_file::KeyHex(key);
    CameraCapabilities badKeys = withKeys;
    badKeys.fileKeys = "";
    CameraCapabilities noBoard = camera;
    noBoard.boardNumber = -1;
    CameraCapabilities small = camera;
    small.freeKb = 2;
    CameraCapabilities anyType = camera;
    anyType.boardType = 0;

    struct Case {
        const char *name;
        Bytes bytes;
        const CameraCapabilities &caps;
        const char *code;   // "" when the camera takes it
        const char *words;  // in the text
    };
    const Case cases[] = {
        {"RPUF for this board", rpuf, camera, "", ""},
        {"RPUF for another board", upgrade_file::Rpuf({0x1234, 0x5678}, {{128, 256, Pattern(3000, 1)}}), camera,
         "board", "RPUF file lists boards 0x1234, 0x5678, this camera is 0xA31C"},
        {"RPUF, a camera without a board number", rpuf, noBoard, "board", "no board identifier"},
        {"BUPF for another board", bupf, camera, "board", "BUPF file lists boards 0x1111, this camera is 0xA31C"},
        {"BUPF, board type 0 takes any", bupf, anyType, "", ""},
        {"signed by a key the camera holds", upgrade_file::Signed(rpuf, key), withKeys, "", ""},
        {"signed, a byte changed", changed, withKeys, "signature", "does not match"},
        {"unsigned, keys required", rpuf, withKeys, "signature", "requires signed files"},
        {"keys that cannot be read", upgrade_file::Signed(rpuf, key), badKeys, "signature", "unreadable"},
        {"unsigned, no keys", rpuf, camera, "", ""},
        {"no room", rpuf, small, "space", "MiB free"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Refusal r = CheckAgainstCamera(Load(c.bytes), c.caps);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.text.find(c.words), std::string::npos) << r.text;
    }
}

}  // namespace
}  // namespace tidectl
