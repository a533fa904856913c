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
;; the support folder, found through a file that is always in it
(defun supportdir (/ p)
  (setq p (findfile "base.dcl"))
  (substr p 1 (- (strlen p) 8))
)
(defun c:logdwg (/ in out line)
  (princ (getvar "dwgname"))
  (while (setq line (read-line in)) (write-line line out))
  (princ)
)
(defun s::startup () (princ "\nsupport: ") (princ (supportdir)) (princ))
