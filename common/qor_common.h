// qor_common: console, log, conversions, result codes, buffers, files and
// the wipe shared by every module of the tool.
#pragma once

#include "atomic_file.h"
#include "byte_buf.h"
#include "file_read.h"
#include "qor_console.h"
#include "qor_convert.h"
#include "qor_errors.h"
#include "qor_log.h"
#include "qor_wipe.h"
