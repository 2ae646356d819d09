/*
 * Checks an upgrade file against what a camera reports about itself. ParseCapabilities first fills
 * CameraCapabilities from the reply's data. CheckAgainstCamera then tests the file's board list,
 * its signature when the camera requires one, and the room needed, in that order. It returns the
 * first refusal it meets, or an empty Refusal when every test passes.
 */
#include "tidectl/upgrade/preflight.h"

#include <cstdio>

#include "tidectl/upgrade_file/sign.h"
#include "upgrade/fail_reason.h"
#include "upgrade/sign_keys.h"
#include "upgrade/sign_verify.h"

namespace tidectl {

namespace {

// Four hexadecimal digits at least, uppercase with a 0x prefix: 258 gives "0x0102".
std::string Hex4(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(value));
    return buf;
}

// The file's boards joined by ", ", or "none" when the report lists no board.
std::string Boards(const UpgradeFileReport &report) {
    std::string out;
    for (uint32_t b : report.boards) out += (out.empty() ? "" : ", ") + Hex4(static_cast<int>(b));
    return out.empty() ? "none" : out;
}

}  // namespace

bool ParseCapabilities(CommonJson *data, CameraCapabilities *out) {
    // A reply without BoardNumber is not a capabilities answer, so *out is left untouched;
    // otherwise every field missing from the reply falls back to its default below.
    if (!data || !IntAt(data, "BoardNumber")) return false;
    *out = CameraCapabilities{};
    out->serial = TextAt(data, "SerialNumber").value_or("");
    out->version = TextAt(data, "Version").value_or("");
    out->boardNumber = IntAt(data, "BoardNumber").value_or(-1);
    out->boardType = IntAt(data, "BoardType").value_or(0);
    out->fileKeys = TextAt(data, "FileKeys").value_or("");
    out->keysRequired = IntAt(data, "FileKeysRequired").value_or(0) != 0;
    // A missing FreeSize gives -1, which makes CheckAgainstCamera skip the space test.
    out->freeKb = IntAt(data, "FreeSize").value_or(-1);
    out->servicesStopped = IntAt(data, "ServicesStopped").value_or(0) != 0;
    out->temporaryAddress = IntAt(data, "TemporaryAddress").value_or(0) != 0;
    out->restartGraceS = IntAt(data, "RestartGrace").value_or(0);
    return true;
}

Refusal CheckAgainstCamera(const UpgradeFile &file, const CameraCapabilities &caps) {
    const UpgradeFileReport &report = file.report;
    // RPUF images are matched against the board number, any other format against the board type.
    if (file.format == UpgradeFormat::kRpuf) {
        if (caps.boardNumber < 0)
            return {UPDATE_REASON_BOARD, "the camera has no board identifier, so it refuses every RPUF file"};
        if (!UpgradeFile_FitsBoard(report, static_cast<uint32_t>(caps.boardNumber)))
            return {UPDATE_REASON_BOARD, "RPUF file lists boards " + Boards(report) + ", this camera is " +
                                             Hex4(caps.boardNumber)};
    } else if (!UpgradeFile_FitsBoard(report, static_cast<uint32_t>(caps.boardType))) {
        return {UPDATE_REASON_BOARD,
                "BUPF file lists boards " + Boards(report) + ", this camera is " + Hex4(caps.boardType)};
    }
    // The camera's key text is parsed with the same parser the camera uses, and the file is
    // verified only when the camera demands signed files.
    if (caps.keysRequired) {
        UpdateSignKeys keys;
        if (updateSign_ParseKeys(caps.fileKeys.data(), static_cast<int>(caps.fileKeys.size()), &keys) !=
            UPDATE_SIGN_KEYS_OK)
            return {UPDATE_REASON_SIGNATURE, "the camera's signing keys are unreadable, so it refuses every file"};
        const UpdateSignResult result = UpgradeFile_Verify(file.path, keys);
        if (result != UPDATE_SIGN_VERIFIED) {
            std::string text = updateSign_ResultText(result);
            if (result == UPDATE_SIGN_UNSIGNED) text += " and the camera requires signed files (tidectl sign)";
            // The key id is added only for a signed file that failed, since an unsigned file has
            // none to name.
            if (!report.trailer.keyId.empty() && result != UPDATE_SIGN_UNSIGNED) text += " (key " + report.trailer.keyId + ")";
            return {UPDATE_REASON_SIGNATURE, text};
        }
    }
    // freeKb counts KiB, so freeKb 2048 allows 2097152 bytes; a 3 MiB file is then refused as "2
    // MiB free, the file takes 3 MiB" (both figures truncated to whole MiB).
    if (caps.freeKb >= 0 && file.size > static_cast<uint64_t>(caps.freeKb) * 1024)
        return {"space", "the camera has " + std::to_string(caps.freeKb / 1024) + " MiB free, the file takes " +
                             std::to_string(file.size / (1024 * 1024)) + " MiB"};
    return {};
}

}  // namespace tidectl
