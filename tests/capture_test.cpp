#include "xsession.h"
