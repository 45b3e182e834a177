/*
 * Writes a master file that names a Quarv_config beside it, then points the environment at it. The
 * destructor restores the variable before the directory member is destroyed. The constructor does
 * not write Quarv_config itself, so a test calls config() before anything reads it.
 */
#pragma once
// A configuration of files in a directory of its own, found through
// QV_MASTER_CFG while the object lives.
#include <cstdlib>
#include <string>

#include "config/parser/tests/TempDir.h"

class ConfigFiles {
public:
    ConfigFiles() {
        const char* v = std::getenv("QV_MASTER_CFG");
        had = v != nullptr;
        if (had) saved = v;
        master("QuarvUserid = root\nQuarvConfig = " + dir.file("Quarv_config") + "\n");
        setenv("QV_MASTER_CFG", dir.file("Quarv.cfg").c_str(), 1);
    }
    ~ConfigFiles() {
        if (had)
            setenv("QV_MASTER_CFG", saved.c_str(), 1);
        else
            unsetenv("QV_MASTER_CFG");
    }
    // A copy would restore the variable a second time.
    ConfigFiles(const ConfigFiles&) = delete;
    ConfigFiles& operator=(const ConfigFiles&) = delete;

    void master(const std::string& text) { dir.write("Quarv.cfg", text); }
    void config(const std::string& text) { dir.write("Quarv_config", text); }
    void admin(const std::string& text) { dir.write("Quarv_admin", text); }
    std::string path(const std::string& name) const { return dir.file(name); }

private:
    TempDir dir;
    bool had = false;
    std::string saved;
};
