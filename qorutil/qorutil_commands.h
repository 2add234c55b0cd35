// qorutil_commands: the entry points of the qorutil sub-commands, one file
// each, listed in the table of qorutil.cpp.
#pragma once

// Each takes argv with argv[0] being the sub-command's name and returns a
// QorUtilExit value.
int QuImportKeyCommand(int argc, char** argv);
int QuVerifyCommand(int argc, char** argv);
int QuListCommand(int argc, char** argv);
int QuSignCommand(int argc, char** argv);
int QuShowCommand(int argc, char** argv);
int QuDiffCommand(int argc, char** argv);
int QuElfAddSectionCommand(int argc, char** argv);
int QuElfPatchCommand(int argc, char** argv);
