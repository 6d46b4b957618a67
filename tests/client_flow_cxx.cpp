// The client flow program built as C++: the client library's header and
// the calls ordinary programs use compile in both languages.
#include "client_flow.c"
