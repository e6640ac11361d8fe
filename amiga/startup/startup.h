/* What the startup code gives a program: its entry, called once exec.library
   and dos.library are open, with the arguments as the shell passed them (the
   text after the command name, ending in a newline; empty when started from
   Workbench). Its result is the command's return code (RETURN_OK, ...). */
#ifndef GLIMBREL_AMIGA_STARTUP_H
#define GLIMBREL_AMIGA_STARTUP_H

#include "os/dos.h"

OS_EXTERN_C LONG AmigaMain(const char* args, ULONG length);

#endif
