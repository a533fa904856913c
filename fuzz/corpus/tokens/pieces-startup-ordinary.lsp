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
;;; acaddoc.lsp: per-drawing start-up
(defun-q s::startup (/ old_cmd)
  (setq old_cmd (getvar "cmdecho"))
  (setvar "cmdecho" 0)
  (if (findfile "office.lin") (command "_.-linetype" "_l" "*" "office.lin" ""))
  (setvar "cmdecho" old_cmd)
  (princ)
)
(defun-q mystartup () (princ "\nReady."))
(setq s::startup (append s::startup mystartup))
(load "acaddoc2")
(load "officetools" "\nofficetools.lsp not found")
(if (findfile "acadiso.lsp") (load "acadiso"))
(setq x 1) (load "acadapp")
(princ)
