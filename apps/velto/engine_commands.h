// velto's commands that run the engines: the health check, the clean-up and system information.
#pragma once

namespace velto {

int Check(bool json);
int Clean(bool yes);
int Info(bool watch, bool json);

}  // namespace velto
