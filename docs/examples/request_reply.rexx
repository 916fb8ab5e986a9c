/* Request and reply through two queues. Clients send requests to DOCREQ;
   the server sends each reply to the keyed queue DOCREPLY under the key of
   the client that asked, so every client receives only its own replies.
   Run without arguments, this procedure is a client and starts the server
   as a second process. */
parse arg role
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
if role = 'server' then signal server

call check 'create DOCREQ', VUMOCreate('DOCREQ', '', 100, 0, 0, 0, 1, 'requests'), 0
call check 'create DOCREPLY', VUMOCreate('DOCREPLY', '', 100, , 0, 0, 1, 'replies by client', 8), 0
parse source . . me
address system 'regina "'me'" server &'

client = 'C'right(random(1, 99999), 7, '0')   /* 8 characters: the key length */
wrong = 0
do n = 1 to 3
  call check 'send "square' n'"', VUMOSend('DOCREQ', '', client 'square' n), 0
  code = VUMOReceive('DOCREPLY', '', 30, 'reply', 100, , client, 'EQ')
  call check '  reply "'reply'"', code, 0
  if reply \= n * n then wrong = wrong + 1
end
/* Ask the server to end, and wait for its goodbye before deleting. */
call check 'send "quit"', VUMOSend('DOCREQ', '', client 'quit'), 0
call check 'receive the goodbye', VUMOReceive('DOCREPLY', '', 30, 'reply', 100, , client, 'EQ'), 0
call check 'delete DOCREQ', VUMODelete('DOCREQ'), 0
call check 'delete DOCREPLY', VUMODelete('DOCREPLY'), 0
exit wrong

/* The server: answer requests until one says quit. */
server:
  do forever
    call check 'server: receive', VUMOReceive('DOCREQ', '', 30, 'request', 100), 0
    parse var request asker verb number
    if verb = 'quit' then leave
    call check 'server: reply', VUMOSend('DOCREPLY', '', number * number, asker), 0
  end
  call check 'server: goodbye', VUMOSend('DOCREPLY', '', 'goodbye', asker), 0
  exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
