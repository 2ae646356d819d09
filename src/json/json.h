// The JSON library: document model, parser and printer, path access.
#pragma once

#include "json/node.h"
#include "json/path.h"
#include "json/text.h"
