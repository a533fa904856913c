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
(defun s::startup (/ menu
                   doc)
  (mark (strcat menu "doc.lsp"))
  (mark (strcat menu ".mnl"))
)
(defun mark (fp / f line last)
  (wcmatch (while (setq line (read-line f)) (setq last line)) "*;;;tag*")
)
