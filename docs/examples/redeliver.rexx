/* Entries that come back. Run without arguments, this procedure makes the
   queue DOCHELD with redelivery (through dqadmin), sends two jobs, and
   starts a copy of itself as a consumer that takes the first job and ends
   without VUMOStop, as a crashed consumer would. The job comes back to its
   place, and this procedure works both, ending with VUMOStop to confirm the
   last. A system that keeps no claims (a server behind a pooler in
   transaction mode) refuses the setting, and the procedure says so and
   ends. */
parse arg role
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
if role = 'consumer' then signal consumer

call check 'create DOCHELD', VUMOCreate('DOCHELD', '', 200, 0, 0, 0, 1, 'work that must not be lost'), 0
address system 'dqadmin set DOCHELD --redeliver 3 --exception-queue DOCHELDX >/dev/null'
if rc \= 0 then do
  say 'this system keeps no claims; DOCHELD stays a plain queue'
  call check 'delete DOCHELD', VUMODelete('DOCHELD'), 0
  exit 0
end
call check 'send job 1', VUMOSend('DOCHELD', '', 'job 1'), 0
call check 'send job 2', VUMOSend('DOCHELD', '', 'job 2'), 0

parse source . . me
address system 'regina "'me'" consumer'

/* Job 2 is there at once; job 1 comes back within about a second of the
   consumer's end, and the wait lasts until it does. Each receive confirms
   the job before it. */
done = ''
do while words(done) < 2
  call check 'receive', VUMOReceive('DOCHELD', '', 10, 'job', 200), 0
  say 'worker: done with "'job'"'
  done = done word(job, 2)
end
if wordpos(1, done) = 0 | wordpos(2, done) = 0 then exit 1
/* Confirms the last job: without it, that job would come back after
   this exit. */
call check 'stop', VUMOStop(), 0
call check 'delete DOCHELD', VUMODelete('DOCHELD'), 0
call check 'delete DOCHELDX', VUMODelete('DOCHELDX'), 0
exit 0

/* The consumer: takes one job and ends without VUMOStop. */
consumer:
  call check 'consumer: receive', VUMOReceive('DOCHELD', '', 10, 'job', 200), 0
  say 'consumer: took "'job'" and ends without VUMOStop'
  exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
