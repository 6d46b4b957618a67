// What a host includes compiles with the module's target alone: the public
// headers need no client-library header (this target is not given one).
#include "Quorvel.h"
#include "QuorvelRowBuffer.h"
#include "QuorvelStatus.h"
#include "TDengine.h"
#include "ZIdevInterface.h"

#ifdef TAOS_H
#error "a public header brought in the client library's taos.h"
#endif
