// Writing an upgrade file from a pack description: the data files are
// read twice in pieces (digests first, then the copy), never held whole,
// and the new file replaces the output only once it is complete and
// passes the camera's own checks.
#pragma once

#include <string>

#include "tidectl/upgrade_file/manifest.h"
#include "tidectl/upgrade_file/pack_description.h"

namespace tidectl {

// With a manifest, its block follows the file's last byte.
bool UpgradeFile_Pack(const PackDescription &description, const std::string &outPath,
                      std::string *error, const FirmwareManifest *manifest = nullptr);

}  // namespace tidectl
