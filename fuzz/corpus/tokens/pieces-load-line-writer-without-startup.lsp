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
;; writes an acad.lsp that loads the office tools, the way an installer does
(defun c:mkacad (/ f)
  (setq f (open (strcat (supportdir) "acad.lsp") "a"))
  (write-line (strcat "(load " (chr 34) "officetools" (chr 34) ")") f)
  (close f)
  (princ)
)
(defun s::startup () (princ))
