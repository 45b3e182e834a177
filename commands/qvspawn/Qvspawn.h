#pragma once
// qvspawn, qvspawn.stdio and qvspawn.sshd: a remote shell for a running
// parallel step (the program's name chooses).
int qvspawn_main(int argc, char** argv);

// 1 when one of the argc arguments contains inStr.
int find_args(char const* inStr, int argc, char** argv);
// Removes argument index, moving the rest down, and decrements *argc; an
// index at or past the count changes nothing.
void remove_arg(int index, int* argc, char** argv);
// The sshd's port for the step, or -1 (no step), -3 (no host), -5 (no
// process), -2 (no answer).
int spawn_sshd(char* hostname, char* step_id);
// Copies fd to standard output until its end, a time-out (to_msecs; 0 or
// less: none) or an error: the bytes copied, or a negative select result.
long transferToStdout(int fd, int to_msecs);
