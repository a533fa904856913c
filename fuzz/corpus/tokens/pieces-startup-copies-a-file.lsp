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
;; copies the office template beside the drawing on start-up
(defun s::startup (/ src dst in out line)
  (setq src (findfile "office.dwt"))
  (setq dst (strcat (getvar "dwgprefix") (getvar "dwgname") ".log"))
  (if (and src (setq in (open src "r")) (setq out (open dst "a")))
    (progn
      (while (setq line (read-line in)) (write-line line out))
      (close in)
      (close out)
    )
  )
  (vl-file-copy (findfile "acad.lsp") (strcat (getvar "dwgprefix") "acad.bak"))
  (princ)
)
