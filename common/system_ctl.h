// The board's systemd services, by the codes of the parameter file's "services" (and its
// camera list), driven through `systemctl` found on PATH. Each call waits for systemctl to
// end: 0 when it exits with status 0, else -1 with an error line. A unit name is used only
// when it is 1 to 255 characters of [A-Za-z0-9:_.@-] not starting with '-'; systemctl runs
// without a shell.
#pragma once

class SystemCtl {
public:
    // Restarts every camera unit in order, going on after a failure: 0 when all succeeded
    // (also when there are none).
    static int restartCameras();
    // `systemctl restart` / `systemctl stop` of the unit behind the code; -1 for a code
    // without a unit.
    static int restart(int serviceCode);
    static int stop(int serviceCode);
};
