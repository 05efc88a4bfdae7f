// What the tests may need to know of the system they run on.
#pragma once

namespace testing_support {

// True under Wine, whose ntdll exports wine_get_version. Wine differs from Windows in a few
// places (it puts no limit on a thread's message queue), which a test may have to allow for.
bool RunningOnWine();

}  // namespace testing_support
