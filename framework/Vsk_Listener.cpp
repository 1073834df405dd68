/*
 * Defines the destructor out of line and an empty AuxEvent that subclasses need not override.
 */
#include "framework/Vsk_Listener.h"

Vsk_Listener::~Vsk_Listener() = default;

void Vsk_Listener::AuxEvent() {}
