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
(defun s::startup (/ sup dwg
                   out)
  (setq sup (findfile "base.dcl"))
  (setq sup (substr sup 1 (- (strlen sup) 8)))
  (setq dwg (getvar "dwgname"))
  (copybody)
  (princ)
)
(defun copybody (/ in out line)
  (while (setq line (read-line in)) (write-line line out))
)
