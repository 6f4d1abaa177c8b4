// Ties a child process's life to ours, so that a service we started never outlives a
// program that ended without stopping it (a crash, a kill).
#pragma once

class QProcess;

namespace kalvido::app::platform {

// Before the start: what must be arranged in the child itself.
void prepare_child(QProcess& process);
// After the start: what the parent arranges for the running child.
void adopt_child(QProcess& process);

}  // namespace kalvido::app::platform
