// What nearly every test translation unit parses: compiled once per
// build and reused by every test executable, since parsing GoogleTest and
// the standard library headers is about a quarter of a test file's build.
// Standard and system headers only: a project header here would rebuild
// every test whenever it changed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
