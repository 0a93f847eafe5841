// The facts the build generated about the shipped executables: the source tree's commit and
// whether it was dirty, the compiler, the flags and the build type. The definition is a source the
// build writes into its own folder (program/build_facts.cmake, target qv_build_facts) and rewrites
// only when one of the facts changed, so a rebuild after a commit recompiles one small file.
// A main sets ExecutableBuild (platform/os.h) to it before process_entry.
#pragma once

#include "platform/os.h"

extern const BuildFacts BuiltFrom;
