// AlertEvent is a plain record; its definition is all in the header.
#include "tools/tapewatch-core/src/consumer.hpp"
