// The component record of Torvane.
#include "componentkeys.h"
#include "launcher.h"

namespace {

// Each entry ends in a slash and is either relative or starts with $TOOLBOXMATLABDIR. The length
// 42 is repeated by hand as matlabPathCount in ComponentRecord: a 43rd entry does not compile
// until the array grows, and an entry removed without lowering both numbers leaves a null pointer
// in the last slot that the count still covers.
const char* matlabPath[42] = {
    "Torvane/",
    "toolbox/compiler/deploy/",
    "winDOWS/system32/",
    "Program Files/camvendor/camera/matlab/camera/",
    "$TOOLBOXMATLABDIR/general/",
    "$TOOLBOXMATLABDIR/ops/",
    "$TOOLBOXMATLABDIR/lang/",
    "$TOOLBOXMATLABDIR/elmat/",
    "$TOOLBOXMATLABDIR/elfun/",
    "$TOOLBOXMATLABDIR/specfun/",
    "$TOOLBOXMATLABDIR/matfun/",
    "$TOOLBOXMATLABDIR/datafun/",
    "$TOOLBOXMATLABDIR/polyfun/",
    "$TOOLBOXMATLABDIR/funfun/",
    "$TOOLBOXMATLABDIR/sparfun/",
    "$TOOLBOXMATLABDIR/scribe/",
    "$TOOLBOXMATLABDIR/graph2d/",
    "$TOOLBOXMATLABDIR/graph3d/",
    "$TOOLBOXMATLABDIR/specgraph/",
    "$TOOLBOXMATLABDIR/graphics/",
    "$TOOLBOXMATLABDIR/uitools/",
    "$TOOLBOXMATLABDIR/strfun/",
    "$TOOLBOXMATLABDIR/imagesci/",
    "$TOOLBOXMATLABDIR/iofun/",
    "$TOOLBOXMATLABDIR/audiovideo/",
    "$TOOLBOXMATLABDIR/timefun/",
    "$TOOLBOXMATLABDIR/datatypes/",
    "$TOOLBOXMATLABDIR/verctrl/",
    "$TOOLBOXMATLABDIR/codetools/",
    "$TOOLBOXMATLABDIR/helptools/",
    "$TOOLBOXMATLABDIR/winfun/",
    "$TOOLBOXMATLABDIR/demos/",
    "$TOOLBOXMATLABDIR/timeseries/",
    "$TOOLBOXMATLABDIR/hds/",
    "toolbox/local/",
    "toolbox/compiler/",
    "toolbox/database/database/",
    "toolbox/images/images/",
    "toolbox/images/imuitools/",
    "toolbox/images/iptutils/",
    "toolbox/shared/imageslib/",
    "toolbox/images/medformats/",
};

// The length is repeated as classPathCount, so a third archive needs both numbers raised to 3.
const char* classPath[2] = {
    "java/jar/toolbox/database.jar",
    "java/jar/toolbox/images.jar",
};

// Four separate one-slot lists, each holding an empty text, all with count 0.
const char* emptyList9[1] = {""};
const char* emptyList11[1] = {""};
// main hands this list to mclInitializeApplication before RunMain starts, with
// applicationOptionCount 0. A real option needs the slot filled and that count set to 1.
const char* applicationOptions[1] = {""};
const char* emptyList16[1] = {""};

}  // namespace

// Filled by position, so the order must follow the fields of mclComponentRecord. The record is not
// const because launcher.cpp writes sessionKey and componentPath while RunMain runs; both are null
// again when it returns, since the key is wiped by then and the path buffer is local to that call.
mclComponentRecord ComponentRecord = {
    TORVANE_PUBLIC_KEY,             // publicKey
    "Torvane",                      // componentName
    "",                             // componentRoot
    nullptr,                        // sessionKey: read from the key file at start-up
    matlabPath,                     // matlabPath
    42,                             // matlabPathCount
    classPath,                      // classPath
    2,                              // classPathCount
    emptyList9,                     // reservedList1
    0,                              // reservedCount1
    emptyList11,                    // reservedList2
    0,                              // reservedCount2
    applicationOptions,             // applicationOptions
    0,                              // applicationOptionCount
    TORVANE_PREFERENCES_DIRECTORY,  // preferencesDirectory
    emptyList16,                    // reservedList3
    0,                              // reservedCount3
    nullptr,                        // componentPath: set from argv[0] by RunMain
};
