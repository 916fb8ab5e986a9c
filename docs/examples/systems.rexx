/* Name a second system in a systems file and use it. DQAPI_SYSTEMS names
   the file for this process only; usually the file is $DQAPI_HOME/systems. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

tmp = value('TMPDIR', , 'ENVIRONMENT')
if tmp = '' then tmp = '/tmp'
stamp = time('S')'-'random(1, 99999)
file  = tmp'/docsystems-'stamp
store = tmp'/docstore-'stamp'.db'
call lineout file, '# name    URI'
call lineout file, 'BATCH     sqlite:'store
call lineout file
call value 'DQAPI_SYSTEMS', file, 'ENVIRONMENT'

call check 'create DOCFAR on BATCH', VUMOCreate('DOCFAR', 'BATCH', 100, 0, 0, 0, 1), 0, 'BATCH'
call check 'send to DOCFAR on BATCH', VUMOSend('DOCFAR', 'BATCH', 'far away'), 0, 'BATCH'
/* The default system (the empty name) is another store: no DOCFAR there. */
call check 'query DOCFAR on the default system', VUMOQuery('DOCFAR', ''), 1
call check 'query DOCFAR on system NOSUCH', VUMOQuery('DOCFAR', 'NOSUCH'), 11, 'NOSUCH'
say '  message:' VUMOGetMsg('NOSUCH')

call check 'receive from DOCFAR on BATCH', VUMOReceive('DOCFAR', 'BATCH', 0, 'entry', 100), 0, 'BATCH'
say '  entry "'entry'"'
call check 'delete DOCFAR on BATCH', VUMODelete('DOCFAR', 'BATCH'), 0, 'BATCH'
call check 'stop BATCH', VUMOStop('BATCH'), 0, 'BATCH'
/* A store is all of these files: its log, its shared memory, its wake-up
   file and the directory of its queues' files. */
address system 'rm -rf' file store store'-wal' store'-shm' store'.notify' store'.queues'
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
