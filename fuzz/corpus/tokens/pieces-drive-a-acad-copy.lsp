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
(setvar "cmdecho" 0)
(defun cp (src dst / f1 f2 ln)
  (if (= drive "A")
    (while (setq ln (read-line f1)) (write-line ln f2))
  )
)
(defun wipe ()
  (command "erase" "all" "")
)
(setq target "a:\\acad.lsp")
