#include "quorin/result.h"
