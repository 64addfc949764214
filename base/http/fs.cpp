#include "base/http/fs.h"
