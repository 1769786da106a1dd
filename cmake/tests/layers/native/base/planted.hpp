#pragma once
// A file that breaks the layer rules on purpose: the lowest layer
// reaching up into a product module. The layer check must refuse it.
#include "outbox/state.hpp"
