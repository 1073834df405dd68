// Marks the classes the shared library exports; everything else is hidden.
#pragma once

#define IPC_EXPORT __attribute__((visibility("default")))
