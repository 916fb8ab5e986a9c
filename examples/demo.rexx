/* demo.rexx: a tour of the VOVUZAZU package in one procedure.
   It creates a first-in first-out queue and a keyed queue, sends and puts
   entries with and without keys, receives them with the sender's details,
   queries the attributes, clears and deletes. Every step prints what it
   called and what came back: 0 means done, any other number is a return
   code of the engine, explained by VUMOGetMsg.
   Run it as:  regina ./demo.rexx [system]   (no system: the local store) */
parse arg system .

/* Register the loader once, then let it register the ten functions. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

plain = 'DEMO_PLAIN'
keyed = 'DEMO_KEYED'
/* A run that stopped halfway may have left its queues; start afresh. */
call VUMODelete plain, system
call VUMODelete keyed, system

say '--- create'
/* VUMOCreate(queue, system, max length, order, force, sender, access, text):
   order 0 is first-in first-out; sender 1 records who sent each entry;
   access 1 lets every user of the store use the queue. */
call step 'create' plain 'first-in first-out, 100 bytes',,
          VUMOCreate(plain, system, 100, 0, 0, 1, 1, 'demo: plain queue')
/* Nine arguments make a keyed queue; the last is the key length (4 bytes).
   The fourth argument (order) means nothing for a keyed queue. */
call step 'create' keyed 'keyed, 4-byte keys',,
          VUMOCreate(keyed, system, 100, , 0, 1, 1, 'demo: keyed queue', 4)

say '--- send and put'
/* Send and put both add an entry; send honours the queue's force
   attribute (wait for the disk), put never waits for it. */
call step 'send "first entry"', VUMOSend(plain, system, 'first entry')
call step 'put  "second entry"', VUMOPut(plain, system, 'second entry')
/* A fourth argument is the key; entries wait in key order. */
call step 'send "blue" with key B002', VUMOSend(keyed, system, 'blue', 'B002')
call step 'put  "amber" with key A001', VUMOPut(keyed, system, 'amber', 'A001')
call step 'send "cyan" with key C003', VUMOSend(keyed, system, 'cyan', 'C003')

say '--- query'
/* VUMOQuery sets six variables: DQ_MAXLEN, DQ_SEQ (0 fifo, 1 lifo,
   2 keyed), DQ_FORCE, DQ_SENDER, DQ_TEXT and DQ_KEYLEN. */
do i = 1 to 2
  name = word(plain keyed, i)
  call step 'query' name, VUMOQuery(name, system)
  if result = 0 then
    say '    DQ_MAXLEN='dq_maxlen 'DQ_SEQ='dq_seq 'DQ_FORCE='dq_force,
        'DQ_SENDER='dq_sender 'DQ_KEYLEN='dq_keylen 'DQ_TEXT="'dq_text'"'
end

say '--- receive'
/* VUMOReceive(queue, system, wait seconds, data variable, length
   [, entry information variable]): the entry goes into the variable named
   by the fourth argument; the 36 bytes of entry information hold the
   sender's user (10), process id (10) and host (16). */
call step 'receive from' plain, VUMOReceive(plain, system, 0, 'entry', 100, 'info')
if result = 0 then call showEntry entry, info
/* Keyed form: key to compare with and the comparison (EQ NE LT LE GT GE),
   then the variable that gets the entry's key and its length. */
call step 'receive from' keyed 'key GE B000',,
          VUMOReceive(keyed, system, 0, 'entry', 100, 'info', 'B000', 'GE', 'key', 4)
if result = 0 then call showEntry entry, info, key
call step 'receive from' keyed 'key LT B000',,
          VUMOReceive(keyed, system, 0, 'entry', 100, , 'B000', 'LT', 'key', 4)
if result = 0 then call showEntry entry, , key

say '--- clear and delete'
call step 'clear' plain '(its second entry goes)', VUMOClear(plain, system)
call step 'receive from the cleared' plain, VUMOReceive(plain, system, 0, 'entry', 100)
call step 'delete' plain, VUMODelete(plain, system)
call step 'delete' keyed '(with the entry left on it)', VUMODelete(keyed, system)
call step 'query the deleted' keyed, VUMOQuery(keyed, system)
exit 0

/* Print one step and its return code; for a non-zero code, the engine's
   message for the system says what happened and what to do. */
step:
  parse arg what, code
  say left(what, 48) '->' code
  if code <> 0 then say '    message:' VUMOGetMsg(system)
  return code

showEntry:
  parse arg data, details, entryKey
  say '    data="'data'" ('length(data) 'bytes)'
  if arg(3, 'E') then say '    key="'entryKey'"'
  if arg(2, 'E') then
    say '    sent by user' strip(substr(details, 1, 10)),
        'process' strip(substr(details, 11, 10), 'L', '0'),
        'on host' strip(substr(details, 21, 16))
  return
