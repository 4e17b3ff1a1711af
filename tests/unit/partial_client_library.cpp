// A stand-in for a sound server's client library that has the first function the programs look up
// and none of the rest, as a library older than the one built against would.
extern "C" {

int pa_context_connect() { return 0; }
int pw_context_connect() { return 0; }

}
