// Installers for tests of the task server and of the job's install
// stages: each call records what it was handed, then succeeds, fails, or
// holds on a gate until the test lets it go, reporting whatever state and
// progress the test sets meanwhile.
#pragma once

#include <string>

struct FakeInstallerCall {
    int format = 0;          // UPDATE_FORMAT_RPUF or UPDATE_FORMAT_BUPF
    std::string fileName;
    std::string head;        // the first bytes read from the item's stream
    int boardType = 0;
};

// What a failing installer logs and marks (UPDATE_REASON_FLASH) as its
// reason.
inline constexpr const char *kFakeInstallerReason = "partition app: block 12 failed to erase";

// Every later call returns result; with hold, it first waits for
// fake_installers_Release. Forgets earlier calls.
void fake_installers_Reset(int result = 0, bool hold = false);
// Installers hold as they are entered, before they touch their status
// (where a real one is for a moment), until released or reset.
void fake_installers_HoldAtEntry();
// What the status getters report while an installer holds.
void fake_installers_SetStatus(int state, int progress);
// Lets a holding installer (and later ones) finish.
void fake_installers_Release();
// Waits until an installer has been entered and holds; false after timeoutMs.
bool fake_installers_WaitHeld(int timeoutMs);
int fake_installers_Calls();
FakeInstallerCall fake_installers_LastCall();
