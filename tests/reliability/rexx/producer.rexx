/* Sends entries numbered FIRST to FIRST+COUNT-1 to the queue CRASH on the
   default system through the package, and says "sent N" right after each
   VUMOSend that returned "0" (regina writes each SAY with one write, so a
   line that reached the pipe stands for a finished send).
   Entry N: N in decimal, a NUL, then N//97 copies of the byte N//251.
   Usage: regina producer.rexx FIRST COUNT */
parse arg first count
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
do id = first to first + count - 1
  rc = VUMOSend('CRASH', '', id || '00'x || copies(d2c(id // 251), id // 97))
  if rc <> 0 then do
    say 'rc' rc
    exit 3
  end
  say 'sent' id
end
exit 0
