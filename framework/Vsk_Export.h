// Marks what the framework library exports to applications and to the ipc
// libraries; everything else is hidden.
#pragma once

#define VSK_EXPORT __attribute__((visibility("default")))
