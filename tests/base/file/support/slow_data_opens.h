// Holds back the opens of downloads' data files (a phone path ending in ".kx") on the thread that
// makes them, as a busy disk does; every other open goes through. While an open waits the disk
// shows no data file of a download that has been named: what keeps two downloads apart then is
// not the disk. Installed through the file layer's hooks for the object's life (the hooks' table
// itself is static: a file thread inside an open never reads a freed table).
#pragma once

class SlowDataOpens {
public:
    explicit SlowDataOpens(int milliseconds);
    ~SlowDataOpens();
    SlowDataOpens(const SlowDataOpens&) = delete;
    SlowDataOpens& operator=(const SlowDataOpens&) = delete;
};
