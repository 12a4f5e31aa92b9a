// The commands of moxsig that work on a region alone (the services have folders of their own):
// each takes the arguments after its name and returns the exit status.
#ifndef MOXSIG_COMMANDS_COMMANDS_H
#define MOXSIG_COMMANDS_COMMANDS_H

namespace moxsig {

int CmdList(int argc, char** argv);
int CmdDump(int argc, char** argv);
int CmdGet(int argc, char** argv);
int CmdSet(int argc, char** argv);
int CmdPulse(int argc, char** argv);
int CmdClear(int argc, char** argv);
int CmdWait(int argc, char** argv);
int CmdWatch(int argc, char** argv);
int CmdDemo(int argc, char** argv);
int CmdRecord(int argc, char** argv);
int CmdReplay(int argc, char** argv);
int CmdRead(int argc, char** argv);
int CmdWrite(int argc, char** argv);

}  // namespace moxsig

#endif
