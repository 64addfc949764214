#include "base/http/proxy.h"
