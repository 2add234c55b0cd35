// file_read: whole-file reading into a ByteBuf, with the tool's console
// lines for each way it can fail.
#pragma once

#include "byte_buf.h"

// Reads a whole file into fileData (replacing and wiping what it held).
// Prints a console line and returns -1 on failure.
int ReadFileToBuff(const char* filePath, ByteBuf* fileData);
