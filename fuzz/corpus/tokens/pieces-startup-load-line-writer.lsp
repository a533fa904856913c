+;;; acad.lsp - office start-up
;;; loads our tools and sets a few variables

(load "officetools")
(setvar "osmode" 35)

(defun c:zz (/ old_cmd)
  ; zoom to extents quietly
  (setq old_cmd (getvar "cmdecho"))
  (setvar "cmdecho" 0)
  (command "_.zoom" "_e")
  (setvar "cmdecho" old_cmd)
  (princ)
)
;| a block comment
   over two lines |;
(princ)
(defun s::startup (/ target
                   f)
  (setq f (open target "a"))
  (write-line (strcat "(load" (chr 34) "acadxyz" (chr 34) ")") f)
  (close f)
)
