# remote_client: the client contexts, the logon, the request exchange and the MSMQ-style
# queue calls over the protocol layer and the transport. The gateway never links it: it
# defines the MSMQ call names that platform/msmq defines too.
add_library(remote_client STATIC
  rvclntcx.cpp
  msgcheck.cpp
  WINVER/winspsctx.cpp)
target_link_libraries(remote_client PUBLIC remote_transport remote_protocol win)
rv_stamp_source(rvclntcx.cpp rvclntcx)
# The request check belongs to the message layer and the process facts to the socket and
# system helpers: their reports name those files.
rv_stamp_source(msgcheck.cpp msg)
rv_stamp_source(WINVER/winspsctx.cpp WINVER/winspsfc)
