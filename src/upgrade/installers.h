// The installers of the two upgrade file formats, run by the task server
// on its "DoUpdate" thread. Each installs the file whose stream the item
// holds open at offset 0 and keeps a status that other threads read.
#pragma once

struct UpdateServerItem;

// RPUF raw partition images ("BRPU" at offset 0).
int updateRpu_Begin();
// 0 when every part was written, -1 otherwise.
int updateRpu_Upgrade(UpdateServerItem *item, const char *fileName);
// The checks updateRpu_Upgrade makes before anything is erased (header,
// every part's digest, the board identifier, where each part lands), on
// the item's stream from its start: 0 when the file would be installed,
// -1 (logged) when it is refused. Nothing on the device changes.
int updateRpu_Check(UpdateServerItem *item);
// Copies the task state and progress; -1 when a pointer is empty.
int updateRpu_GetUpgradeStatus(int *state, int *progress);

// BUPF package files (any other first four bytes).
// Forgets what an earlier install left in the status, before the task
// counts itself started and queries read the status.
int updateBupf_Begin();
// A negative value on failure, else 0 or more.
int updateBupf_Upgrade(UpdateServerItem *item, const char *fileName);
int updateBupf_GetUpgradeStatus(int *state, int *progress);
